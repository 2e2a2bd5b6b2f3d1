#!/bin/sh
# Stands in for the host application's executable in the test bundle tree.
exit 0

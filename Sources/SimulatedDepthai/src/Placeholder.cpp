// Implementation follows.
#include "depthai/depthai.hpp"

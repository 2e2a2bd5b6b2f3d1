// Measurements taken in a child process of the benchmark: each starts with
// a fresh depthai-core and XLink (which keep state between the opens of one
// process) and its own emulated USB bus. The child is this program again,
// run with the arguments that name what it measures; it reports samples as
// "name value" lines on descriptor 3, and its standard output goes to
// standard error, so that nothing a library prints mixes with the samples
// or the parent's report.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// Samples by name, in the order they came.
using Samples = std::map<std::string, std::vector<double>>;

// Runs this program with `args`, its environment plus `env`; adds what the
// child reports to `out`. False (with a line on standard error) when the
// child could not be started or did not exit with 0.
bool runChild(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
              Samples& out);

// In a child: one sample to the parent. The name may hold blanks; the
// value is what follows the last one.
void report(const std::string& name, double value);

// Settings read from the environment, by one rule (Simulator.hpp states it):
// a variable holds a whole number >= 0 in depthai-core's unit for it
// (DEPTHAI_SEARCH_TIMEOUT and DEPTHAI_BOOTUP_TIMEOUT milliseconds,
// DEPTHAI_CRASHDUMP_TIMEOUT seconds); anything else, or no variable, leaves
// depthai-core's default. Both the value and the default are simulated time:
// the bus scales them by the scenario's timeScale where it waits.
#pragma once

#include <chrono>

namespace lirra::sim::detail {

// The environment's value of 'var' in 'unit's, or 'dflt'; not scaled.
std::chrono::milliseconds envDuration(const char* var, std::chrono::milliseconds unit, std::chrono::milliseconds dflt);

}  // namespace lirra::sim::detail

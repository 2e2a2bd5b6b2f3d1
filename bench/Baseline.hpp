// The baseline every ratio of the session benchmark refers to: one producer
// at 30 Hz hands a frame to one consumer through a mutex, a flag and a
// condition variable, in the same process and the same run.
#pragma once

#include <cmath>
#include <vector>

struct Figures {
    std::vector<double> handOffUs;
    double cpuPerFrameUs = NAN;
    double wakeUpsPerSecond = NAN;
    double cpuPercent = NAN;  // of one core
};

// Runs the baseline for `seconds` (after a short warm-up) and measures it.
Figures runBaseline(double seconds);

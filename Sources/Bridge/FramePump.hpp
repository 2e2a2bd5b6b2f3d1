// Frame statistics kept by the frame pump: latency median and frame rate
// over the last 60 frames, plus the sensor settings of the latest frame.
#pragma once

#include "LirraBridge.h"

#include <cstdint>
#include <deque>

namespace lirra {

constexpr std::size_t kTelemetryHistory = 60;

struct FrameSample {
    double arrivalSeconds;   // host monotonic clock when the frame was taken
    double latencyMs;        // sensor to host
    std::int32_t exposureUs;
    std::int32_t iso;
    std::int32_t lensPosition;
    std::int32_t colorTemperatureK;
};

// Adds one frame to the histories and recomputes the telemetry record.
// The caller holds the session's telemetryMutex.
void recordFrame(std::deque<double>& latencyHistory, std::deque<double>& arrivalHistory,
                 lirra_telemetry& telemetry, const FrameSample& sample);

// Whether a frame's byte array holds a whole NV12 image of that size.
bool holdsNv12Image(std::int64_t width, std::int64_t height, std::size_t bytes);

}  // namespace lirra

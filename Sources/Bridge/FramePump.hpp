// Frame statistics kept by the frame pump: latency median and frame rate
// over the last 60 frames, plus the sensor settings of the latest frame.
#pragma once

#include "LirraBridge.h"

#include <cstdint>
#include <deque>
#include <string>

namespace lirra {

constexpr std::size_t kTelemetryHistory = 60;

struct FrameSample {
    double arrivalSeconds;  // host monotonic clock when the frame was taken
    double latencyMs;       // sensor to host
    std::int32_t exposureUs;
    std::int32_t iso;
    std::int32_t lensPosition;
    std::int32_t colorTemperatureK;
};

// Adds one frame to the histories and recomputes the telemetry record.
// The caller holds the session's telemetryMutex.
void recordFrame(std::deque<double>& latencyHistory, std::deque<double>& arrivalHistory, lirra_telemetry& telemetry,
                 const FrameSample& sample);

// The frame pump's read failed while the session was still running: the
// camera is gone. Records the last error and the boot-log line "camera lost: "
// + text and makes the telemetry report a frame rate of 0 from then on.
// Runs on the pump's thread; takes telemetryMutex, then the error and
// boot-log locks one after the other.
void reportCameraLost(LirraDeviceHandle* handle, const std::string& text);

// Whether a frame's byte array holds a whole NV12 image of that size.
bool holdsNv12Image(std::int64_t width, std::int64_t height, std::size_t bytes);

}  // namespace lirra

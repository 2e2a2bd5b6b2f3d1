// The sizes of a colour camera's sensor and video output for the settings
// the host's pipeline gives it, computed as the host computes them (the
// host's own getters decide what size it expects the frames to have).
// Pure.
#pragma once

#include <cstdint>
#include <optional>

namespace lirra::usbemu::firmware {

// The largest side of a video output the camera produces.
constexpr int kMaxFrameSide = 8192;

struct FrameSize {
    int width = 0, height = 0;
};

// Each axis is scaled by numerator/denominator, rounded up, when both are
// positive; zeros (the host's default) leave it as it is.
struct IspScale {
    std::int32_t horizNumerator = 0, horizDenominator = 0, vertNumerator = 0, vertDenominator = 0;
};

// The sensor's size for a resolution (an index into the host's resolution
// list: 1080P 0, 4K 1, 12 MP 2, … 2024×1520 13); nullopt for any other.
std::optional<FrameSize> sensorSize(std::int32_t resolution);

// The video output's size: when either side is automatic (−1), the
// resolution's cap (1920×1080, 3840×2160 for the large sensors, the host's
// own exceptions for the others) scaled by `scale`; else the size given,
// unscaled. nullopt for an unknown resolution or a side outside
// 1..kMaxFrameSide.
std::optional<FrameSize> videoSize(std::int32_t resolution, std::int32_t videoWidth, std::int32_t videoHeight,
                                   const IspScale& scale);

}  // namespace lirra::usbemu::firmware

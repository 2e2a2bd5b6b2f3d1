// The camera's output sizes as the host computes them (see CameraSizes.hpp).
#include "CameraSizes.hpp"

#include <iterator>

namespace lirra::usbemu::firmware {
namespace {

constexpr std::int32_t kAutomatic = -1;

// The host's sensor resolutions, in its list's order.
constexpr FrameSize kSensorSizes[] = {
    {1920, 1080},  // 1080P
    {3840, 2160},  // 4K
    {4056, 3040},  // 12 MP
    {4208, 3120},  // 13 MP
    {1280, 720},   // 720P
    {1280, 800},   // 800P
    {1920, 1200},  // 1200P
    {2592, 1944},  // 5 MP
    {4000, 3000},  // 4000×3000
    {5312, 6000},  // 5312×6000
    {8000, 6000},  // 48 MP
    {1440, 1080},  // 1440×1080
    {1352, 1012},  // 1352×1012
    {2024, 1520},  // 2024×1520
};
enum Resolution : std::int32_t {
    k1080P,
    k4K,
    k12MP,
    k13MP,
    k720P,
    k800P,
    k1200P,
    k5MP,
    k4000x3000,
    k5312x6000,
    k48MP,
    k1440x1080,
    k1352x1012,
    k2024x1520,
};

// The automatic video size: at most 1080p, or 4K from the large sensors,
// with the host's own per-resolution exceptions (it caps, it does not
// clip to the sensor: 1352×1012 gives 1352×1080).
FrameSize automaticVideoSize(std::int32_t resolution)
{
    switch (resolution) {
    case k4K:
    case k12MP:
    case k4000x3000:
    case k13MP:
    case k5312x6000:
    case k48MP: return {3840, 2160};
    case k1200P: return {1920, 1200};
    case k5MP: return {2592, 1944};
    case k720P: return {1280, 720};
    case k800P: return {1280, 800};
    case k1440x1080: return {1440, 1080};
    case k2024x1520: return {2024, 1080};
    case k1352x1012: return {1352, 1080};
    default: return {1920, 1080};
    }
}

// ceil(side·num/den), as the host writes it; in 64 bits, so that any
// scale from the wire stays defined.
std::int64_t scaled(std::int64_t side, std::int32_t num, std::int32_t den)
{
    if (num <= 0 || den <= 0) return side;
    return (side * num - 1) / den + 1;
}

bool fits(std::int64_t side)
{
    return side >= 1 && side <= kMaxFrameSide;
}

}  // namespace

std::optional<FrameSize> sensorSize(std::int32_t resolution)
{
    if (resolution < 0 || resolution >= static_cast<std::int32_t>(std::size(kSensorSizes))) return std::nullopt;
    return kSensorSizes[resolution];
}

std::optional<FrameSize> videoSize(std::int32_t resolution, std::int32_t videoWidth, std::int32_t videoHeight,
                                   const IspScale& scale)
{
    if (!sensorSize(resolution)) return std::nullopt;
    std::int64_t width = videoWidth;
    std::int64_t height = videoHeight;
    // Either side automatic makes both automatic, as on the host.
    if (videoWidth == kAutomatic || videoHeight == kAutomatic) {
        const FrameSize cap = automaticVideoSize(resolution);
        width = scaled(cap.width, scale.horizNumerator, scale.horizDenominator);
        height = scaled(cap.height, scale.vertNumerator, scale.vertDenominator);
    }
    if (!fits(width) || !fits(height)) return std::nullopt;
    return FrameSize{static_cast<int>(width), static_cast<int>(height)};
}

}  // namespace lirra::usbemu::firmware

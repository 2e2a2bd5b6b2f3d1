// Fuzz target: the region arithmetic of the focus and exposure region
// commands. Input: four floats (x, y, w, h as fractions, any bit pattern:
// NaN, infinities, huge) and the sensor size. The rectangle must lie inside
// the sensor and be at least 1x1, whatever the fractions.
#include "RegionCommands.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    float f[4] = {};
    std::uint16_t sensor[2] = {3840, 2160};
    if (size < sizeof f) return 0;
    std::memcpy(f, data, sizeof f);
    if (size >= sizeof f + sizeof sensor) std::memcpy(sensor, data + sizeof f, sizeof sensor);
    // The commands run only on a sensor of at least 1x1; depthai's
    // rectangles are 16-bit, so that is the largest sensor there is.
    const std::int32_t width = sensor[0] == 0 ? 1 : sensor[0];
    const std::int32_t height = sensor[1] == 0 ? 1 : sensor[1];
    const lirra::PixelRect r = lirra::regionRectangle(f[0], f[1], f[2], f[3], width, height);
    check(r.width >= 1 && r.height >= 1);
    check(r.x < width && r.y < height);
    check(r.x + r.width <= width && r.y + r.height <= height);
    return 0;
}

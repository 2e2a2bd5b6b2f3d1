// One-shot autofocus and region commands, sent on the caller's thread.
#pragma once

#include <cstdint>

namespace lirra {

struct PixelRect {
    std::uint16_t x;
    std::uint16_t y;
    std::uint16_t width;
    std::uint16_t height;
};

// A region given in fractions of the sensor frame as a pixel rectangle of a
// sensorWidth x sensorHeight sensor: always inside the sensor, at least 1x1.
// Both sensor sizes must be at least 1.
PixelRect regionRectangle(float x, float y, float w, float h, std::int32_t sensorWidth, std::int32_t sensorHeight);

}  // namespace lirra

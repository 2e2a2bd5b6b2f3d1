// Peak signal-to-noise ratio of two 8-bit planes, in dB (99 for equal
// planes): how the tests judge a picture that went through a lossy codec
// against the camera's own.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace lirra::test {

inline double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

}  // namespace lirra::test

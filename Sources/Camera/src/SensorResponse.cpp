#include "lirra/camera/SensorResponse.hpp"

#include <algorithm>
#include <cmath>

namespace lirra::camera {

namespace {

std::uint8_t clamp8(double v) {
    return static_cast<std::uint8_t>(std::lround(std::min(255.0, std::max(0.0, v))));
}

}  // namespace

const Yuv kBarColours[8] = {
    {235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
    {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128},
};

Yuv adjust(Yuv c, const PictureSettings& s) {
    const double cf = 1.0 + 0.08 * std::clamp(s.contrast, -10, 10);
    const double bo = 6.0 * std::clamp(s.brightness, -10, 10);
    const double sf = 1.0 + 0.1 * std::clamp(s.saturation, -10, 10);
    return Yuv{clamp8(128.0 + (c.y - 128.0) * cf + bo), clamp8(128.0 + (c.u - 128.0) * sf),
               clamp8(128.0 + (c.v - 128.0) * sf)};
}

void boxBlur(std::vector<double>& a, int r, std::vector<double>& tmp) {
    const int n = static_cast<int>(a.size());
    if (r <= 0 || n == 0) return;
    tmp.assign(a.begin(), a.end());
    auto at = [&](int i) { return tmp[static_cast<std::size_t>(std::clamp(i, 0, n - 1))]; };
    double sum = 0;
    for (int i = -r; i <= r; ++i) sum += at(i);
    const double scale = 1.0 / (2 * r + 1);
    for (int i = 0; i < n; ++i) {
        a[static_cast<std::size_t>(i)] = sum * scale;
        sum += at(i + r + 1) - at(i - r);
    }
}

void defocus(std::vector<double>& a, int r, std::vector<double>& tmp) {
    boxBlur(a, r, tmp);
    boxBlur(a, r, tmp);
}

void sharpen(std::vector<double>& a, int r, double amount, std::vector<double>& tmp) {
    if (amount <= 0) return;
    std::vector<double> soft(a);
    boxBlur(soft, r, tmp);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += amount * (a[i] - soft[i]);
}

std::uint8_t quantise(double v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
}

namespace {

// Grain: a fixed table of roughly Gaussian values with a standard deviation
// of 256, read along each row from a per-row offset. Never destroyed: a
// camera's stream thread may still render while the process's exit handlers
// run (a connection kept warm is closed by one of them).
constexpr std::size_t kGrainSize = 1u << 16;
const std::vector<std::int16_t>& grainTable() {
    static const auto* const table = new std::vector<std::int16_t>([] {
        std::vector<std::int16_t> t(kGrainSize);
        std::uint32_t x = 0x2545F491u;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return static_cast<double>(x) / 4294967296.0;
        };
        // Sum of four uniforms: mean 2, variance 1/3.
        for (auto& v : t)
            v = static_cast<std::int16_t>(
                std::lround((next() + next() + next() + next() - 2.0) * 256.0 * std::sqrt(3.0)));
        return t;
    }());
    return *table;
}

}  // namespace

std::size_t grainOffset(int row, int plane) {
    std::uint32_t h = static_cast<std::uint32_t>(row) * 2654435761u + static_cast<std::uint32_t>(plane) * 40503u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return h & (kGrainSize - 1);
}

void addGrain(std::uint8_t* p, std::size_t n, std::size_t stride, double sigma, std::size_t offset) {
    const int s = static_cast<int>(std::lround(sigma * 256.0));
    if (s <= 0) return;
    const auto& g = grainTable();
    for (std::size_t i = 0; i < n; ++i) {
        const int v = p[i * stride] + ((g[(offset + i) & (kGrainSize - 1)] * s + (1 << 15)) >> 16);
        p[i * stride] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
}

Yuv develop(Yuv c, const PictureSettings& s) {
    // Exposure in linear light against the reference exposure; white clips.
    const double gain = std::max(0.0, static_cast<double>(s.exposureUs) * s.iso) /
                        (static_cast<double>(kReferenceExposureUs) * kReferenceIso);
    const double level = std::clamp((c.y - 16.0) / 219.0, 0.0, 1.0);
    const double linear = std::pow(level, 2.2) * gain;
    const double shown = std::pow(std::min(1.0, linear), 1.0 / 2.2);
    // Chroma follows the luma scale; clipped colours wash out towards white.
    double chroma = level > 1e-6 ? shown / level : 1.0;
    if (linear > 1.0) chroma /= std::sqrt(linear);
    // White balance: a setting below the light's temperature expects warmer
    // light than there is and over-corrects towards blue, and the other way
    // round. In mired so that equal steps look equal.
    const double wbK = std::max(1000, s.whiteBalanceK);
    const double mired = 1e6 / wbK - 1e6 / kSceneLightK;
    const double tint = 0.12 * mired * shown;
    const Yuv exposed{clamp8(16.0 + 219.0 * shown), clamp8(128.0 + (c.u - 128.0) * chroma + tint),
                      clamp8(128.0 + (c.v - 128.0) * chroma - tint)};
    return adjust(exposed, s);
}

int defocusRadius(const PictureSettings& s) {
    // Depth of field: a few lens steps either side of the scene's focus are sharp.
    const int off = std::max(0, std::abs(std::clamp(s.lensPosition, 0, 255) - kSceneFocusLens) - 3);
    return static_cast<int>(std::lround(off / 255.0 * s.width / 25.0));
}

double lumaNoiseSigma(const PictureSettings& s) {
    const double sensor = 0.5 + 6.0 * std::clamp(s.iso, 0, 3200) / 1600.0;
    return sensor * (1.0 - 0.2 * std::clamp(s.lumaDenoise, 0, 4)) * (1.0 + 0.15 * std::clamp(s.sharpness, 0, 4));
}

double sceneLight(double x0, double y0, double x1, double y1) {
    if (!(x1 > x0 && y1 > y0)) return sceneLight(0, 0, 1, 1);
    // A grid of samples over the rectangle: bars above three quarters of
    // the height, the luma ramp below.
    constexpr int kSteps = 48;
    double sum = 0;
    for (int j = 0; j < kSteps; ++j) {
        const double y = y0 + (y1 - y0) * (j + 0.5) / kSteps;
        for (int i = 0; i < kSteps; ++i) {
            const double x = std::clamp(x0 + (x1 - x0) * (i + 0.5) / kSteps, 0.0, 1.0);
            const double luma = y < 0.75 ? kBarColours[std::min(7, static_cast<int>(x * 8))].y : 16.0 + 219.0 * x;
            sum += std::pow(std::clamp((luma - 16.0) / 219.0, 0.0, 1.0), 2.2);
        }
    }
    return sum / (kSteps * kSteps);
}

}  // namespace lirra::camera

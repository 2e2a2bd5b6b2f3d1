// Helpers for the tool tests: scenario files, reading PNG pictures back and
// sampling them.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lirra::test {

// A scenario camera; fast boot delays (scaled by the scenario's timeScale).
inline nlohmann::json simCamera(const std::string& mxid, const std::string& state, nlohmann::json extra = {}) {
    nlohmann::json c = {{"mxid", mxid},       {"name", "1.1"},       {"state", state},
                        {"sensor", "IMX378"}, {"usbSpeed", "super"}, {"latencyMs", 5}};
    // The default extra is null rather than an object, so the loop is skipped. Otherwise its keys
    // replace the defaults above or add new ones such as faults.
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    return c;
}

inline std::string simScenario(const std::vector<nlohmann::json>& cameras, double timeScale = 0.01) {
    // The explicit empty array keeps "cameras" a JSON array even when no camera is given; it would
    // otherwise be null.
    nlohmann::json s = {{"timeScale", timeScale}, {"cameras", nlohmann::json::array()}};
    for (const auto& c : cameras) s["cameras"].push_back(c);
    return s.dump();
}

struct RgbImage {
    int width = 0;
    int height = 0;
    // Three bytes per pixel, rows packed without padding, which the index in at() relies on.
    std::vector<std::uint8_t> rgb;

    struct Pixel {
        int r, g, b;
    };
    // Does no range check, so the caller keeps x and y inside the picture. At width 480, pixel
    // (10, 2) starts at byte (2 * 480 + 10) * 3 = 2910.
    Pixel at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return Pixel{rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    // Mean over a small square around (x, y).
    Pixel mean(int cx, int cy, int radius = 3) const {
        long r = 0, g = 0, b = 0, n = 0;
        for (int y = cy - radius; y <= cy + radius; ++y)
            for (int x = cx - radius; x <= cx + radius; ++x) {
                // Clips the square at the border: around (0, 0) with radius 3, 16 of the 49
                // positions count.
                if (x < 0 || y < 0 || x >= width || y >= height) continue;
                const Pixel p = at(x, y);
                r += p.r;
                g += p.g;
                b += p.b;
                ++n;
            }
        // A square wholly outside the picture gives black instead of dividing by zero.
        if (n == 0) return Pixel{0, 0, 0};
        return Pixel{static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n)};
    }
};

inline RgbImage readPng(const std::string& path) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        throw std::runtime_error("cannot read " + path + ": " + image.message);
    // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from it; libpng converts
    // other pixel formats to 8-bit RGB.
    image.format = PNG_FORMAT_RGB;
    RgbImage out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    // Row stride 0 means tightly packed rows.
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        throw std::runtime_error("cannot decode " + path + ": " + image.message);
    }
    return out;
}

// Each channel must be within the tolerance by itself, bounds included.
inline bool near(const RgbImage::Pixel& p, int r, int g, int b, int tolerance) {
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

}  // namespace lirra::test

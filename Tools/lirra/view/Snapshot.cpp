#include "Snapshot.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace lirra::tool::view {
namespace {

extern "C" void appendToString(png_structp png, png_bytep data, png_size_t size) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

extern "C" void flushNothing(png_structp) {}

}  // namespace

std::string snapshotPng(const Nv12Frame& frame) {
    if (frame.empty()) throw std::runtime_error("no frame for the snapshot");
    const int w = frame.width, h = frame.height;
    std::string out;
    out.reserve(static_cast<std::size_t>(w) * h * 3 / 2);
    // Converted two rows at a time (one chroma row), straight into the
    // encoder: no whole RGB frame in memory, and the rows are still in the
    // cache when zlib reads them.
    Nv12Frame strip;
    strip.width = w;
    strip.height = 2;
    strip.data.resize(static_cast<std::size_t>(w) * 3);

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        throw std::runtime_error("libpng could not start");
    }
    // libpng reports errors by longjmp: everything with a destructor lives
    // outside the jump's reach (declared above).
    std::vector<std::uint8_t> rgb;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("PNG encoding of the snapshot failed");
    }
    png_set_write_fn(png, &out, appendToString, flushNothing);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_compression_strategy(png, Z_RLE);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::uint8_t* yPlane = frame.data.data();
    const std::uint8_t* uvPlane = yPlane + static_cast<std::size_t>(w) * h;
    for (int row = 0; row < h; row += 2) {
        const int rows = std::min(2, h - row);
        const std::size_t rowBytes = static_cast<std::size_t>(w);
        std::memcpy(strip.data.data(), yPlane + rowBytes * row, rowBytes);
        std::memcpy(strip.data.data() + rowBytes, yPlane + rowBytes * (row + rows - 1), rowBytes);
        std::memcpy(strip.data.data() + 2 * rowBytes, uvPlane + rowBytes * static_cast<std::size_t>(row / 2), rowBytes);
        rgb = nv12ToRgb(strip);
        for (int r = 0; r < rows; ++r) png_write_row(png, rgb.data() + static_cast<std::size_t>(r) * w * 3);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace lirra::tool::view

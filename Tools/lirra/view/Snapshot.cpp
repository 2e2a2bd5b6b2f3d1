#include "Snapshot.hpp"

#include <png.h>
#include <zlib.h>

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
    const std::vector<std::uint8_t> rgb = nv12ToRgb(frame);
    std::string out;
    out.reserve(rgb.size() / 2);
    std::vector<png_bytep> rows(static_cast<std::size_t>(frame.height));
    for (int r = 0; r < frame.height; ++r)
        rows[static_cast<std::size_t>(r)] =
            const_cast<png_bytep>(rgb.data() + static_cast<std::size_t>(r) * frame.width * 3);

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        throw std::runtime_error("libpng could not start");
    }
    // libpng reports errors by longjmp: everything with a destructor above
    // lives outside the jump's reach.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("PNG encoding of the snapshot failed");
    }
    png_set_write_fn(png, &out, appendToString, flushNothing);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, static_cast<png_uint_32>(frame.width), static_cast<png_uint_32>(frame.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace lirra::tool::view

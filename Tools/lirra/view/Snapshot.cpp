#include "Snapshot.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lirra::tool::view {
namespace {

extern "C" void appendToString(png_structp png, png_bytep data, png_size_t size) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

extern "C" void flushNothing(png_structp) {}

// One band of rows, filtered and deflated on its own: raw deflate data that
// ends on a byte boundary (a sync flush) unless it is the last band, so the
// bands concatenate into one zlib stream, and the Adler-32 of the bytes it
// compressed for the stream's trailer.
struct Band {
    std::string deflated;
    uLong adler = 0;
    std::size_t length = 0;  // filtered bytes compressed
};

// Converts rows [first, end) (first even) to RGB two at a time (one chroma
// row), writes each with PNG's "Sub" filter and deflates them as they come:
// no whole RGB frame in memory, and the rows are still in the cache when
// zlib reads them.
Band deflateBand(const Nv12Frame& frame, int first, int end, bool last) {
    const int w = frame.width, h = frame.height;
    const std::size_t rowBytes = static_cast<std::size_t>(w);
    const std::size_t rgbRow = rowBytes * 3;
    const std::uint8_t* yPlane = frame.data.data();
    const std::uint8_t* uvPlane = yPlane + rowBytes * static_cast<std::size_t>(h);

    z_stream z{};
    // Fastest level with run-length matches: on camera pictures the
    // filtered rows hardly repeat beyond runs, and it is several times faster
    // than the default matcher for the same size.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_RLE) != Z_OK)
        throw std::runtime_error("zlib could not start");
    Band band;
    band.adler = adler32(0L, Z_NULL, 0);
    Nv12Frame strip;
    strip.width = w;
    strip.height = 2;
    strip.data.resize(rowBytes * 3);
    std::vector<std::uint8_t> filtered(2 * (rgbRow + 1));
    std::vector<unsigned char> out(64 * 1024);
    auto pump = [&](int flush) {
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) {
                deflateEnd(&z);
                throw std::runtime_error("PNG encoding of the snapshot failed");
            }
            band.deflated.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
    };
    for (int row = first; row < end; row += 2) {
        const int rows = std::min(2, h - row);
        std::memcpy(strip.data.data(), yPlane + rowBytes * row, rowBytes);
        std::memcpy(strip.data.data() + rowBytes, yPlane + rowBytes * (row + rows - 1), rowBytes);
        std::memcpy(strip.data.data() + 2 * rowBytes, uvPlane + rowBytes * static_cast<std::size_t>(row / 2), rowBytes);
        const std::vector<std::uint8_t> rgb = nv12ToRgb(strip);
        for (int r = 0; r < rows; ++r) {
            const std::uint8_t* in = rgb.data() + rgbRow * r;
            std::uint8_t* f = filtered.data() + (rgbRow + 1) * r;
            f[0] = 1;  // filter type Sub: each byte minus the byte one pixel to the left
            std::memcpy(f + 1, in, 3);
            for (std::size_t i = 3; i < rgbRow; ++i) f[1 + i] = static_cast<std::uint8_t>(in[i] - in[i - 3]);
        }
        const std::size_t length = (rgbRow + 1) * rows;
        band.adler = adler32(band.adler, filtered.data(), static_cast<uInt>(length));
        band.length += length;
        z.next_in = filtered.data();
        z.avail_in = static_cast<uInt>(length);
        pump(Z_NO_FLUSH);
    }
    pump(last ? Z_FINISH : Z_SYNC_FLUSH);
    deflateEnd(&z);
    return band;
}

// The zlib stream of the whole picture: bands deflated in parallel (one per
// core, at most maxBands), joined the way parallel gzip joins its blocks.
std::string deflatePicture(const Nv12Frame& frame, unsigned maxBands) {
    const int h = frame.height;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int bands =
        static_cast<int>(std::min<unsigned>({cores, std::max(1u, maxBands), static_cast<unsigned>((h + 1) / 2)}));
    const int bandRows = ((h / bands) + 1) & ~1;  // even: a band starts on a chroma row
    std::vector<std::future<Band>> parts;
    for (int first = 0; first < h; first += bandRows) {
        const int end = std::min(h, first + bandRows);
        parts.push_back(std::async(bands > 1 ? std::launch::async : std::launch::deferred, deflateBand,
                                   std::cref(frame), first, end, end == h));
    }
    std::string stream("\x78\x01", 2);  // zlib header: deflate, 32 KiB window, fastest
    uLong adler = adler32(0L, Z_NULL, 0);
    for (auto& part : parts) {
        const Band band = part.get();
        stream += band.deflated;
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.length));
    }
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<char>((adler >> shift) & 0xff));
    return stream;
}

}  // namespace

std::string snapshotPng(const Nv12Frame& frame, unsigned maxBands) {
    if (frame.empty()) throw std::runtime_error("no frame for the snapshot");
    const int w = frame.width, h = frame.height;
    const std::string idat = deflatePicture(frame, maxBands);
    std::string out;
    out.reserve(idat.size() + 1024);

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        throw std::runtime_error("libpng could not start");
    }
    // libpng reports errors by longjmp: everything with a destructor lives
    // outside the jump's reach (declared above).
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("PNG encoding of the snapshot failed");
    }
    // libpng writes the signature, the header and the chunks with their
    // checksums; the image data is the stream compressed above, in chunks of
    // at most 1 MiB.
    png_set_write_fn(png, &out, appendToString, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    static const png_byte kIdat[5] = {'I', 'D', 'A', 'T', '\0'};
    static const png_byte kIend[5] = {'I', 'E', 'N', 'D', '\0'};
    constexpr std::size_t kChunk = 1 << 20;
    for (std::size_t at = 0; at < idat.size(); at += kChunk) {
        png_write_chunk(png, kIdat, reinterpret_cast<png_const_bytep>(idat.data()) + at,
                        std::min(kChunk, idat.size() - at));
    }
    png_write_chunk(png, kIend, nullptr, 0);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace lirra::tool::view

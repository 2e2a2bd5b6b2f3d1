/*
 * Packs camera frames into one tight NV12 buffer, converts that buffer to RGB and saves pictures
 * and video. A picture goes from Nv12Frame::assign through nv12ToRgb to writePng, which opens and
 * closes its file within one call. Video goes to Y4mWriter, which holds its file between calls:
 * open() fixes the frame size, write() appends frames of that size and close() reports whether
 * writing failed. The conversions step through the planes by width alone, so they depend on
 * assign() having removed the row padding.
 */
#include "ImageFiles.hpp"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lirra::tool {
namespace {

// Even legal input can leave 0..255: Y 235 with Cr 240 gives a red of 434, which a plain cast
// would wrap to 178.
std::uint8_t clampByte(int v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

std::string errnoText() {
    return std::strerror(errno);
}

}  // namespace

// Strides are bytes per source row and may be larger than w. A 1280x720 frame takes 921600 luma
// and 460800 chroma bytes; refilling a frame of the same size reuses its buffer.
void Nv12Frame::assign(const std::uint8_t* y, int yStride, const std::uint8_t* uv, int uvStride, int w, int h) {
    width = w;
    height = h;
    const std::size_t ySize = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const int chromaRows = h / 2;
    data.resize(ySize + static_cast<std::size_t>(w) * static_cast<std::size_t>(chromaRows));
    std::uint8_t* out = data.data();
    // Without padding the plane is one block; otherwise rows are copied singly so that the padding
    // stays behind.
    if (yStride == w) {
        std::memcpy(out, y, ySize);
    } else {
        for (int row = 0; row < h; ++row)
            std::memcpy(out + static_cast<std::size_t>(row) * w, y + static_cast<std::size_t>(row) * yStride, w);
    }
    out += ySize;
    if (uvStride == w) {
        std::memcpy(out, uv, static_cast<std::size_t>(w) * chromaRows);
    } else {
        for (int row = 0; row < chromaRows; ++row)
            std::memcpy(out + static_cast<std::size_t>(row) * w, uv + static_cast<std::size_t>(row) * uvStride, w);
    }
}

std::vector<std::uint8_t> nv12ToRgb(const Nv12Frame& frame) {
    const int w = frame.width;
    const int h = frame.height;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    if (frame.empty()) return rgb;
    const std::uint8_t* yPlane = frame.data.data();
    const std::uint8_t* uvPlane = yPlane + static_cast<std::size_t>(w) * h;
    // These limits matter for odd sizes only: a width of 5 has 2 chroma pairs, so column 4, which
    // would ask for pair 2, reuses pair 1.
    const int chromaCols = std::max(1, w / 2);
    const int chromaRows = std::max(1, h / 2);
    // Fixed point, 16 fractional bits:
    //   R = 1.164 (Y-16) + 1.596 (Cr-128)
    //   G = 1.164 (Y-16) - 0.392 (Cb-128) - 0.813 (Cr-128)
    //   B = 1.164 (Y-16) + 2.017 (Cb-128)
    constexpr int kY = 76309, kRv = 104597, kGu = 25675, kGv = 53279, kBu = 132201;
    // Half of the divisor 1 << 16, added so that the shift rounds to nearest. White (Y 235,
    // neutral chroma) is 219 * 76309 = 16711671, which would shift down to 254; with the half
    // added it gives 255.
    constexpr int kHalf = 1 << 15;
    for (int row = 0; row < h; ++row) {
        const std::uint8_t* yRow = yPlane + static_cast<std::size_t>(row) * w;
        const std::uint8_t* uvRow = uvPlane + static_cast<std::size_t>(std::min(row / 2, chromaRows - 1)) * w;
        std::uint8_t* out = rgb.data() + static_cast<std::size_t>(row) * w * 3;
        for (int col = 0; col < w; ++col) {
            const int c = std::min(col / 2, chromaCols - 1);
            const int y = (yRow[col] - 16) * kY;
            // A block of two columns by two rows shares one Cb,Cr pair; subtracting 128 makes
            // neutral colour zero.
            const int u = uvRow[2 * c] - 128;
            const int v = uvRow[2 * c + 1] - 128;
            out[3 * col + 0] = clampByte((y + kRv * v + kHalf) >> 16);
            out[3 * col + 1] = clampByte((y - kGu * u - kGv * v + kHalf) >> 16);
            out[3 * col + 2] = clampByte((y + kBu * u + kHalf) >> 16);
        }
    }
    return rgb;
}

void writePng(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb) {
    // Checked before fopen, because mode "wb" would already have emptied an existing file.
    if (width <= 0 || height <= 0 || rgb.size() < static_cast<std::size_t>(width) * height * 3)
        throw std::runtime_error("cannot write " + path + ": no image");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot write " + path + ": " + errnoText());

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        std::fclose(file);
        throw std::runtime_error("cannot write " + path + ": libpng could not start");
    }
    // libpng reports errors by longjmp; nothing with a destructor lives
    // between here and the end of the writing.
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    // The row pointers lead straight into rgb, without a copy; the cast is there because libpng's
    // row type is not const.
    for (int r = 0; r < height; ++r)
        rows[r] = const_cast<png_bytep>(rgb.data() + static_cast<std::size_t>(r) * width * 3);
    // The first pass returns 0 and skips this branch. An error in a libpng call below jumps back
    // here with a nonzero value, and both structs and the file are released before the throw.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        throw std::runtime_error("cannot write " + path + ": PNG encoding failed");
    }
    png_init_io(png, file);
    // Fast compression: a 4K snapshot should not hold up the tool's exit.
    png_set_compression_level(png, 3);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Read before fclose, which ends the stream's life. fclose also flushes buffered bytes, so a
    // full disk may show up only in its result.
    const bool ok = std::ferror(file) == 0;
    if (std::fclose(file) != 0 || !ok) throw std::runtime_error("cannot write " + path + ": " + errnoText());
}

// A destructor should not throw, so a failure goes unreported here; call close() first to learn of
// it.
Y4mWriter::~Y4mWriter() {
    if (file_ != nullptr) std::fclose(file_);
}

void Y4mWriter::open(const std::string& path, int width, int height, int fps) {
    if (file_ != nullptr) throw std::runtime_error("cannot record to " + path + ": already recording");
    // 4:2:0 halves both dimensions, so only even sizes divide into whole chroma planes.
    if (width <= 0 || height <= 0 || (width % 2) != 0 || (height % 2) != 0)
        throw std::runtime_error("cannot record to " + path + ": unsupported frame size");
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) throw std::runtime_error("cannot record to " + path + ": " + errnoText());
    path_ = path;
    width_ = width;
    height_ = height;
    frames_ = 0;
    // Progressive, square pixels, limited-range 4:2:0 with MPEG-2 siting.
    std::fprintf(file_, "YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420mpeg2 XYSCSS=420MPEG2 XCOLORRANGE=LIMITED\n", width,
                 height, std::max(1, fps));
}

bool Y4mWriter::write(const Nv12Frame& frame) {
    if (file_ == nullptr || frame.width != width_ || frame.height != height_) return false;
    const std::size_t lumaSize = static_cast<std::size_t>(width_) * height_;
    const int cw = width_ / 2;
    const int ch = height_ / 2;
    const std::size_t chromaSize = static_cast<std::size_t>(cw) * ch;
    // The member buffer is reused from frame to frame. For a 4x2 frame it holds 4 bytes: the row
    // Cb0 Cr0 Cb1 Cr1 becomes Cb0 Cb1, then Cr0 Cr1.
    planar_.resize(2 * chromaSize);
    // NV12's interleaved Cb,Cr rows become the separate Cb and Cr planes.
    const std::uint8_t* uv = frame.data.data() + lumaSize;
    std::uint8_t* cb = planar_.data();
    std::uint8_t* cr = planar_.data() + chromaSize;
    for (int row = 0; row < ch; ++row) {
        const std::uint8_t* in = uv + static_cast<std::size_t>(row) * width_;
        std::uint8_t* outCb = cb + static_cast<std::size_t>(row) * cw;
        std::uint8_t* outCr = cr + static_cast<std::size_t>(row) * cw;
        for (int col = 0; col < cw; ++col) {
            outCb[col] = in[2 * col];
            outCr[col] = in[2 * col + 1];
        }
    }
    // Each frame is its marker line, then Y, Cb and Cr in that order. A failed write sets the
    // stream's error flag, which close() checks.
    std::fputs("FRAME\n", file_);
    std::fwrite(frame.data.data(), 1, lumaSize, file_);
    std::fwrite(planar_.data(), 1, planar_.size(), file_);
    ++frames_;
    return true;
}

void Y4mWriter::close() {
    if (file_ == nullptr) return;
    const bool ok = std::ferror(file_) == 0;
    const int rc = std::fclose(file_);
    // Cleared before the throw so that the destructor does not close the stream a second time.
    file_ = nullptr;
    if (rc != 0 || !ok) throw std::runtime_error("cannot record to " + path_ + ": write failed");
}

}  // namespace lirra::tool

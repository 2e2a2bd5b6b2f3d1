// The MJPEG transport's decoder (see JpegFrameDecoder.hpp).
#include "JpegFrameDecoder.hpp"

#include <turbojpeg.h>

#include <stdexcept>

namespace lirra {

// Owns the libjpeg-turbo decompressor. It is also freed when the constructor below throws, since
// handle_ is already built by then.
struct JpegFrameDecoder::Handle {
    tjhandle tj = tjInitDecompress();
    ~Handle() {
        if (tj != nullptr) tjDestroy(tj);
    }
};

JpegFrameDecoder::JpegFrameDecoder() : handle_(std::make_unique<Handle>()) {
    if (handle_->tj == nullptr) throw std::runtime_error("cannot start the JPEG decoder");
}

JpegFrameDecoder::~JpegFrameDecoder() = default;

bool JpegFrameDecoder::decode(const std::uint8_t* jpeg, std::size_t size, std::int32_t width, std::int32_t height) {
    // Odd sizes are refused because the chroma planes below are exactly half the width and height.
    if (jpeg == nullptr || size == 0 || width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return false;
    int w = 0, h = 0, sampling = -1, colorspace = -1;
    const auto jpegSize = static_cast<unsigned long>(size);
    // The header is checked before the buffers are touched, so a mismatched picture leaves the
    // previous one intact.
    if (tjDecompressHeader3(handle_->tj, jpeg, jpegSize, &w, &h, &sampling, &colorspace) != 0) return false;
    if (w != width || h != height || sampling != TJSAMP_420 || colorspace != TJCS_YCbCr) return false;

    const std::size_t luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t chroma = luma / 4;
    // For 1920x1080, luma is 2073600 bytes and each chroma plane 518400, 3110400 in total.
    nv12_.resize(luma + 2 * chroma);
    u_.resize(chroma);
    v_.resize(chroma);
    unsigned char* planes[3] = {nv12_.data(), u_.data(), v_.data()};
    int strides[3] = {width, width / 2, width / 2};
    // A failure here may leave nv12_ partly overwritten, so its contents count only after true.
    if (tjDecompressToYUVPlanes(handle_->tj, jpeg, jpegSize, planes, width, strides, height, 0) != 0) return false;
    std::uint8_t* uv = nv12_.data() + luma;
    // NV12 stores U before V in each pair.
    for (std::size_t i = 0; i < chroma; ++i) {
        uv[2 * i] = u_[i];
        uv[2 * i + 1] = v_[i];
    }
    return true;
}

}  // namespace lirra

// The camera's JPEG encoder (see JpegEncoder.hpp).
#include "lirra/camera/JpegEncoder.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <stdexcept>

namespace lirra::camera {

// Splits the interleaved chroma of an NV12 frame into two planes, compresses them with the luma
// through TurboJPEG and appends the result to the caller's vector. The handle, output buffer and
// chroma planes persist between calls, so a stream of constant size reuses their memory.
struct JpegEncoder::Impl {
    tjhandle handle = tjInitCompress();
    unsigned char* buffer = nullptr;  // tjAlloc'd, reused while large enough
    unsigned long capacity = 0;
    std::vector<std::uint8_t> u, v;  // libjpeg-turbo takes planar chroma

    ~Impl() {
        if (buffer != nullptr) tjFree(buffer);
        if (handle != nullptr) tjDestroy(handle);
    }
};

JpegEncoder::JpegEncoder() : impl_(std::make_unique<Impl>()) {
    if (impl_->handle == nullptr) throw std::runtime_error("cannot start the JPEG encoder");
}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
JpegEncoder::~JpegEncoder() = default;

std::size_t JpegEncoder::encode(const std::uint8_t* nv12, int width, int height, int quality,
                                std::vector<std::uint8_t>& out) {
    if (nv12 == nullptr || width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return 0;
    const std::size_t cw = static_cast<std::size_t>(width) / 2;
    const std::size_t ch = static_cast<std::size_t>(height) / 2;
    impl_->u.resize(cw * ch);
    impl_->v.resize(cw * ch);
    // Chroma follows the luma: for a 4 x 2 frame it starts at byte 8, and bytes 8 to 11 (U V U V)
    // give two samples per plane.
    const std::uint8_t* uv = nv12 + static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t row = 0; row < ch; ++row) {
        const std::uint8_t* src = uv + row * static_cast<std::size_t>(width);
        std::uint8_t* du = impl_->u.data() + row * cw;
        std::uint8_t* dv = impl_->v.data() + row * cw;
        for (std::size_t x = 0; x < cw; ++x) {
            du[x] = src[2 * x];
            dv[x] = src[2 * x + 1];
        }
    }
    const unsigned long need = tjBufSize(width, height, TJSAMP_420);
    if (need > impl_->capacity) {
        if (impl_->buffer != nullptr) tjFree(impl_->buffer);
        impl_->buffer = tjAlloc(static_cast<int>(need));
        // After a failed allocation the capacity is 0, so the next call tries again.
        impl_->capacity = impl_->buffer != nullptr ? need : 0;
        if (impl_->buffer == nullptr) return 0;
    }
    const unsigned char* planes[3] = {nv12, impl_->u.data(), impl_->v.data()};
    const int strides[3] = {width, static_cast<int>(cw), static_cast<int>(cw)};
    // In: the room available; out: the bytes written.
    unsigned long size = impl_->capacity;
    // The buffer holds the worst case for this size, so NOREALLOC keeps the library from replacing
    // it and capacity stays true.
    if (tjCompressFromYUVPlanes(impl_->handle, planes, width, strides, height, TJSAMP_420, &impl_->buffer, &size,
                                std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0)
        return 0;
    out.insert(out.end(), impl_->buffer, impl_->buffer + size);
    return size;
}

}  // namespace lirra::camera

// The host's side of the MJPEG transport: each JPEG file the camera sends
// decoded with libjpeg-turbo into NV12 in buffers of the session's own
// (luma straight from the decoder, the two chroma planes interleaved after
// it, stride = width), so the frame callback gets the same planes, strides
// and size as from a raw NV12 frame.
//
// Threads: one decoder per session, used by its frame pump only. The
// planes stay valid until the next decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lirra {

class JpegFrameDecoder {
public:
    JpegFrameDecoder();
    ~JpegFrameDecoder();
    JpegFrameDecoder(const JpegFrameDecoder&) = delete;
    JpegFrameDecoder& operator=(const JpegFrameDecoder&) = delete;

    // Decodes `jpeg` when it is a 4:2:0 YCbCr picture of width x height
    // (both even, as the camera's frames are); false for anything else
    // (another size or sampling, a file libjpeg-turbo cannot read).
    bool decode(const std::uint8_t* jpeg, std::size_t size, std::int32_t width, std::int32_t height);

    // The last decoded frame: luma at nv12(), chroma at nv12() + width*height.
    const std::uint8_t* nv12() const { return nv12_.data(); }

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::vector<std::uint8_t> nv12_;
    std::vector<std::uint8_t> u_, v_;
};

}  // namespace lirra

// The camera's JPEG encoder: what the device's video encoder makes of a
// frame in its MJPEG profile. A baseline 4:2:0 JFIF picture of a tight NV12
// frame (as FrameRenderer draws it), with libjpeg-turbo. The simulated bus
// and the emulated cameras' firmware encode alike, so a scenario's MJPEG
// stream carries the same bytes through both.
//
// Threads: one encoder per stream thread; not shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lirra::camera {

class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Appends the JPEG file of the width x height NV12 frame at `nv12`
    // (chroma right after luma, stride = width; width and height even) to
    // `out`, at `quality` (1..100, clamped). Returns its size; 0 when the
    // encoder fails (nothing appended), which the caller drops as a frame
    // the encoder lost.
    std::size_t encode(const std::uint8_t* nv12, int width, int height, int quality, std::vector<std::uint8_t>& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lirra::camera

// Pictures of the simulated camera: NV12 colour bars (top three quarters,
// eight bars: white, yellow, cyan, green, magenta, red, blue, black), a luma
// ramp band below them (black at the left, white at the right), a green
// marker moving through the ramp band and a frame counter box at the top
// left; all with the image orientation and brightness/contrast/saturation
// applied.
//
// How the picture answers the camera's settings is SensorResponse.hpp's.
//
// Cost: the static picture is rendered once per settings (cached, two kept)
// into a background; frame buffers come from a pool and, when reused, only
// the rectangles the overlays touched are restored from the background before
// the overlays of the new frame are drawn.
//
// Thread: render() runs on one thread (the device's stream thread); frames
// may be released on any thread (the pool has its own lock).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "camera/SensorResponse.hpp"
#include "depthai-shared/datatype/RawImgFrame.hpp"

namespace lirra::sim::detail {

class FrameRenderer {
 public:
    FrameRenderer();
    ~FrameRenderer();
    FrameRenderer(const FrameRenderer&) = delete;
    FrameRenderer& operator=(const FrameRenderer&) = delete;

    // A frame with picture 'index' (counter value and marker position);
    // fb fields are filled, metadata and timestamps are left to the caller.
    std::shared_ptr<dai::RawImgFrame> render(const PictureSettings& s, long long index);

    struct Background;
    struct Pool;

 private:
    std::shared_ptr<const Background> background(const PictureSettings& s);

    std::vector<std::shared_ptr<const Background>> cache;
    std::shared_ptr<Pool> pool;
};

}  // namespace lirra::sim::detail

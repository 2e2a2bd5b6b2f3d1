// The image frames of one camera stream, reused. A frame handed to the
// queues comes back here when its last holder lets it go, keeping its pixel
// buffer and its canvas (what the buffer holds), so the camera draws the
// next picture into it restoring only what the last overlays changed: once
// warm, a stream allocates no pixel buffer and copies no frame.
//
// Threads: take() on the stream thread; frames come back on whichever
// thread drops the last reference (a queue's reader, the host's frame
// pump). The pool's lock guards the free list; a frame that comes back after
// the pool is gone is simply freed.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "depthai-shared/datatype/RawImgFrame.hpp"
#include "lirra/camera/Renderer.hpp"

namespace dai {

// An image frame whose 'data' the camera draws into, with the canvas that
// goes with it.
struct PooledFrame : RawImgFrame {
    ~PooledFrame() override;
    lirra::camera::Canvas canvas;
};

class FramePool {
 public:
    FramePool();
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A frame that came back, or a new one when none is free.
    std::shared_ptr<PooledFrame> take();

    struct Shared;

 private:
    std::shared_ptr<Shared> shared;
};

}  // namespace dai

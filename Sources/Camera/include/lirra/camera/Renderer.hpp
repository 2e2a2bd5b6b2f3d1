// Pictures of the camera: NV12 colour bars (top three quarters, eight bars:
// white, yellow, cyan, green, magenta, red, blue, black), a luma ramp band
// below them (black at the left, white at the right), a green marker moving
// through the ramp band and a frame counter box at the top left; all with
// the image orientation and brightness/contrast/saturation applied.
//
// How the picture answers the camera's settings is SensorResponse.hpp's.
//
// Frames are drawn into buffers their owner keeps (a pool of frames, a
// device's transfer buffer), so that no frame is copied on its way out and
// a warm stream allocates no pixel memory. Each buffer has a Canvas beside
// it: what the buffer holds. The static picture is rendered once per settings (cached,
// two kept) into a background; a buffer that already holds the background
// gets only the rectangles the last overlays touched restored before the
// overlays of the new frame are drawn, any other buffer is filled whole.
//
// Thread: render() of one renderer runs on one thread at a time (a
// device's stream thread). A buffer and its canvas belong to that thread
// while it draws into them; the owner may hand them to any thread between
// renders, as long as nobody writes the bytes (or calls Canvas::reset()
// after writing them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lirra/camera/SensorResponse.hpp"

namespace lirra::camera {

// A rectangle of output pixels, [x0, x1) x [y0, y1), even coordinates.
struct PixelRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// One rendered static picture (the renderer's cache entry).
struct PictureBackground;

// What a frame buffer holds: the background it was filled from and the
// rectangles the overlays changed since. Starts empty (the first render
// fills the buffer whole).
class Canvas {
public:
    Canvas();
    ~Canvas();
    Canvas(Canvas&&) noexcept;
    Canvas& operator=(Canvas&&) noexcept;
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Forgets what the buffer holds: the next render fills it whole.
    void reset();

private:
    friend class FrameRenderer;
    std::shared_ptr<const PictureBackground> background_;
    std::vector<PixelRect> dirty_;
};

// Where a rendered frame's pixels are: tight NV12, `width` x `height` luma
// bytes (stride = width), then height / 2 rows of `width` bytes of
// interleaved U, V. Width and height are even.
struct FrameLayout {
    int width = 0;
    int height = 0;

    std::size_t lumaSize() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
    // Offset of the interleaved chroma plane.
    std::size_t chromaOffset() const { return lumaSize(); }
    std::size_t size() const { return lumaSize() * 3 / 2; }
};

class FrameRenderer {
public:
    FrameRenderer();
    ~FrameRenderer();
    FrameRenderer(const FrameRenderer&) = delete;
    FrameRenderer& operator=(const FrameRenderer&) = delete;

    // Draws picture 'index' (counter value and marker position) with the
    // settings 's' into 'nv12', whose canvas is 'canvas'. The size is
    // rounded up to even (at least 2 x 2); the buffer is resized to the
    // frame's size, which allocates only when it grows.
    FrameLayout render(const PictureSettings& s, long long index, std::vector<std::uint8_t>& nv12, Canvas& canvas);

private:
    std::shared_ptr<const PictureBackground> background(const PictureSettings& s);

    std::vector<std::shared_ptr<const PictureBackground>> cache_;
};

}  // namespace lirra::camera

// Pictures of the simulated camera: NV12 colour bars (top three quarters,
// eight bars: white, yellow, cyan, green, magenta, red, blue, black), a luma
// ramp band below them (black at the left, white at the right), a green
// marker moving through the ramp band and a frame counter box at the top
// left; all with the image orientation and brightness/contrast/saturation
// applied.
//
// The picture answers the camera's settings as a camera does, against a
// fixed scene (the constants below): exposure time x ISO against the
// reference exposure brightens or darkens it (clipping at white), sensor
// noise rises with ISO, the lens position against the scene's focus blurs
// it, the white-balance temperature against the scene's light tints it
// (a setting below the light's temperature gives a cooler, bluer picture,
// above it a warmer one), sharpening adds edge overshoot and the two
// denoise strengths cut the luma and chroma noise. Optical blur, noise and
// sharpening apply to the scene; the overlays (marker, counter) get the
// colour response only.
//
// Cost: the static picture is rendered once per settings (cached, two kept)
// into a background; frame buffers come from a pool and, when reused, only
// the rectangles the overlays touched are restored from the background before
// the overlays of the new frame are drawn.
//
// Thread: render() runs on one thread (the device's stream thread); frames
// may be released on any thread (the pool has its own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "depthai-shared/common/CameraImageOrientation.hpp"
#include "depthai-shared/datatype/RawImgFrame.hpp"

namespace lirra::sim::detail {

// The scene in front of the simulated camera.
constexpr int kReferenceExposureUs = 20000;  // with kReferenceIso: the scene exactly as designed
constexpr int kReferenceIso = 400;
constexpr int kSceneFocusLens = 150;  // lens position at which the scene is sharp
constexpr int kSceneLightK = 5000;    // colour temperature of the scene's light

struct PictureSettings {
    int width = 0;
    int height = 0;
    dai::CameraImageOrientation orientation = dai::CameraImageOrientation::NORMAL;
    int brightness = 0;  // -10..10
    int contrast = 0;    // -10..10
    int saturation = 0;  // -10..10
    // The frame's sensor settings (the values its metadata reports).
    int exposureUs = kReferenceExposureUs;
    int iso = kReferenceIso;
    int lensPosition = kSceneFocusLens;  // 0..255
    int whiteBalanceK = kSceneLightK;
    int sharpness = 0;      // 0..4
    int lumaDenoise = 0;    // 0..4
    int chromaDenoise = 0;  // 0..4

    bool operator==(const PictureSettings& o) const {
        return width == o.width && height == o.height && orientation == o.orientation && brightness == o.brightness && contrast == o.contrast &&
               saturation == o.saturation && exposureUs == o.exposureUs && iso == o.iso && lensPosition == o.lensPosition && whiteBalanceK == o.whiteBalanceK &&
               sharpness == o.sharpness && lumaDenoise == o.lumaDenoise && chromaDenoise == o.chromaDenoise;
    }
};

// YUV of a colour after the brightness/contrast/saturation transform.
struct Yuv {
    std::uint8_t y, u, v;
};
Yuv adjust(Yuv c, const PictureSettings& s);

// The camera's colour response to a scene colour: exposure (with clipping),
// white-balance tint, then brightness/contrast/saturation. No noise or blur.
Yuv develop(Yuv c, const PictureSettings& s);

// Optical blur radius in pixels for the settings (0 when in focus) and the
// standard deviation of the luma noise in code values.
int defocusRadius(const PictureSettings& s);
double lumaNoiseSigma(const PictureSettings& s);

// Mean linear light of the scene over a rectangle given in fractions of the
// sensor frame (normal orientation), for exposure metering; the whole frame
// when the rectangle is empty.
double sceneLight(double x0, double y0, double x1, double y1);

// The eight bar colours before adjustment, left to right (normal orientation).
extern const Yuv kBarColours[8];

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

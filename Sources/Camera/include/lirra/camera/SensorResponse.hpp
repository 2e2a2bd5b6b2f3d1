// The camera's scene and its answer to light and settings, apart from
// drawing frames (Renderer.hpp).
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
// Everything here is a pure function of its arguments (the grain table is
// built once, thread-safely), so any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lirra/camera/ControlMessage.hpp"

namespace lirra::camera {

// The scene in front of the camera.
constexpr int kReferenceExposureUs = 20000;  // with kReferenceIso: the scene exactly as designed
constexpr int kReferenceIso = 400;
constexpr int kSceneFocusLens = 150;  // lens position at which the scene is sharp
constexpr int kSceneLightK = 5000;    // colour temperature of the scene's light

struct PictureSettings {
    int width = 0;
    int height = 0;
    Orientation orientation = Orientation::Normal;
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
        return width == o.width && height == o.height && orientation == o.orientation && brightness == o.brightness &&
               contrast == o.contrast && saturation == o.saturation && exposureUs == o.exposureUs && iso == o.iso &&
               lensPosition == o.lensPosition && whiteBalanceK == o.whiteBalanceK && sharpness == o.sharpness &&
               lumaDenoise == o.lumaDenoise && chromaDenoise == o.chromaDenoise;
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

// Row operations of the optics and the sensor, on rows of doubles so that
// blur and sharpening work before the values are quantised; 'tmp' is
// scratch space the caller keeps between rows.
// Box blur of radius r with edge replication (running sum); in place.
void boxBlur(std::vector<double>& a, int r, std::vector<double>& tmp);
// Optical blur: two box passes (a tent), close enough to a defocus disc.
void defocus(std::vector<double>& a, int r, std::vector<double>& tmp);
// Unsharp mask: a + amount * (a - blur(a)).
void sharpen(std::vector<double>& a, int r, double amount, std::vector<double>& tmp);
std::uint8_t quantise(double v);

// Sensor grain: a fixed table of roughly Gaussian values read along each
// row from a per-row (and per-plane) offset. Adds grain of standard
// deviation sigma (code values) to n bytes 'stride' apart.
std::size_t grainOffset(int row, int plane);
void addGrain(std::uint8_t* p, std::size_t n, std::size_t stride, double sigma, std::size_t offset);

}  // namespace lirra::camera

// The camera model: what a camera does with the controls it received, and
// the sensor settings of each frame. Automatic exposure, focus and white
// balance converge over a few frames towards the scene the renderer draws,
// then hold still. Not thread-safe: its owner's lock guards it (Camera.hpp).
#pragma once

#include <cstdint>

#include "lirra/camera/ControlMessage.hpp"
#include "lirra/camera/SensorResponse.hpp"

namespace lirra::camera {

// What the camera does with the controls it received: the picture settings
// and the per-frame sensor settings.
struct CameraModel {
    bool aeManual = false;
    std::uint32_t manualExpUs = 0;
    std::uint32_t manualIso = 0;
    int expComp = 0;
    bool aeLock = false;
    int lastExpUs = kReferenceExposureUs;
    int lastIso = kReferenceIso;
    // Metering: how much more light the automatic exposure wants than for
    // the whole frame (the exposure region's scene against the frame's).
    double metering = 1.0;
    int sensorWidth = 0;  // set when the stream starts: regions come in sensor pixels
    int sensorHeight = 0;
    // Stop and start of the stream: a stopped sensor captures nothing and
    // the frames still inside the camera are dropped, so no frame leaves it
    // until it is started again.
    bool sensorStopped = false;

    AutoFocusMode afMode = AutoFocusMode::ContinuousVideo;
    bool manualFocus = false;
    double lens = kSceneFocusLens;
    double lensTarget = kSceneFocusLens;
    int afFramesLeft = 0;
    double afSweepEnd = 0;  // far end of a running sweep, visited before lensTarget
    int lensLo = 0;
    int lensHi = 255;
    long long afTriggers = 0;

    bool wbManual = false;
    int wbK = 5000;
    AutoWhiteBalanceMode awbMode = AutoWhiteBalanceMode::Auto;
    bool awbLock = false;
    int lastWb = kSceneLightK;

    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    int sharpness = 0;
    int lumaDenoise = 0;
    int chromaDenoise = 0;

    // Takes in one control message: the commands of its mask, in a fixed
    // order, each reading its own fields.
    void apply(const ControlMessage& c);
    // The settings of the next frame at 'fps'; automatic modes take one
    // step towards their target.
    FrameSettings nextFrame(double fps);
};

}  // namespace lirra::camera

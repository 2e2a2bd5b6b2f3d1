// The camera model: what a camera does with the controls it received, and
// the sensor metadata of each frame. Automatic exposure, focus and white
// balance converge over a few frames towards the scene the renderer draws,
// then hold still. Not thread-safe: the device session's lock guards it.
#pragma once

#include <cstdint>

#include "camera/Renderer.hpp"
#include "depthai-shared/datatype/RawCameraControl.hpp"
#include "depthai-shared/datatype/RawImgFrame.hpp"

namespace lirra::sim::detail {

// What the camera does with the controls it received: the picture settings
// and the per-frame sensor metadata.
struct CameraModel {
    using Raw = dai::RawCameraControl;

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
    int sensorWidth = 0;  // set by the stream thread: regions come in sensor pixels
    int sensorHeight = 0;
    // setStopStreaming / setStartStreaming: a stopped sensor captures
    // nothing and the frames still inside the camera are dropped, so no
    // frame leaves it until it is started again.
    bool sensorStopped = false;

    Raw::AutoFocusMode afMode = Raw::AutoFocusMode::CONTINUOUS_VIDEO;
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
    Raw::AutoWhiteBalanceMode awbMode = Raw::AutoWhiteBalanceMode::AUTO;
    bool awbLock = false;
    int lastWb = kSceneLightK;

    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    int sharpness = 0;
    int lumaDenoise = 0;
    int chromaDenoise = 0;

    // Takes in one control message.
    void apply(const Raw& c);
    // The settings of the next frame at 'fps'; automatic modes take one
    // step towards their target.
    dai::RawImgFrame::CameraSettings nextFrame(double fps);
};

}  // namespace lirra::sim::detail

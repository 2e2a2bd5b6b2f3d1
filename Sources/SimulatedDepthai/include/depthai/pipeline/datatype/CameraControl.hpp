/*
 * Builds a message of camera commands on the host. Setters only fill in the message, so a camera
 * sees nothing until it is delivered, for instance to ColorCamera::inputControl, which accepts
 * this datatype. One message can carry several commands. Timestamps and sequence number come from
 * Buffer, whose setters return Buffer&, so in a chain they must follow the camera setters.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "depthai-shared/datatype/RawCameraControl.hpp"
#include "depthai/pipeline/datatype/Buffer.hpp"

namespace dai {

// A camera-control message. Every setter adds one command (one bit of the
// command mask plus its fields) and returns the message, so setters chain.
// The message also remembers its setter calls in order
// (RawCameraControl::setterCalls); the simulated camera journals them.
class CameraControl : public Buffer {
    // Private here but public in ADatatype, so callers reach it through an ADatatype reference or
    // pointer.
    std::shared_ptr<RawBuffer> serialize() const override;
    // Owns nothing and cannot be rebound, so the object must outlive it and messages cannot be
    // copy-assigned. A copy-constructed message refers to the same RawCameraControl as its source.
    RawCameraControl& cfg;

 public:
    using AutoFocusMode = RawCameraControl::AutoFocusMode;
    using AntiBandingMode = RawCameraControl::AntiBandingMode;
    using AutoWhiteBalanceMode = RawCameraControl::AutoWhiteBalanceMode;
    using SceneMode = RawCameraControl::SceneMode;
    using EffectMode = RawCameraControl::EffectMode;
    using ControlMode = RawCameraControl::ControlMode;
    using CaptureIntent = RawCameraControl::CaptureIntent;
    using FrameSyncMode = RawCameraControl::FrameSyncMode;

    CameraControl();
    explicit CameraControl(std::shared_ptr<RawCameraControl> ptr);
    ~CameraControl() override;

    CameraControl& setCaptureStill(bool capture);
    CameraControl& setStartStreaming();
    CameraControl& setStopStreaming();
    CameraControl& setExternalTrigger(int numFramesBurst, int numFramesDiscard);
    CameraControl& setFrameSyncMode(FrameSyncMode mode);
    CameraControl& setStrobeSensor(int activeLevel);
    CameraControl& setStrobeExternal(int gpioNumber, int activeLevel);
    CameraControl& setStrobeDisable();

    // Focus.
    CameraControl& setAutoFocusMode(AutoFocusMode mode);
    CameraControl& setAutoFocusTrigger();
    // 0..255, infinity < macro.
    CameraControl& setAutoFocusLensRange(int infinityPosition, int macroPosition);
    // Sensor-resolution pixels, before ISP scaling.
    CameraControl& setAutoFocusRegion(uint16_t startX, uint16_t startY, uint16_t width, uint16_t height);
    // An int argument narrows to 8 bits: 256 arrives as 0, and 0.5 is cut to 0. Fractions belong
    // in setManualFocusRaw.
    CameraControl& setManualFocus(uint8_t lensPosition);
    CameraControl& setManualFocusRaw(float lensPositionRaw);

    // Exposure.
    CameraControl& setAutoExposureEnable();
    CameraControl& setAutoExposureLock(bool lock);
    CameraControl& setAutoExposureRegion(uint16_t startX, uint16_t startY, uint16_t width, uint16_t height);
    // -9..9.
    CameraControl& setAutoExposureCompensation(int compensation);
    CameraControl& setAutoExposureLimit(uint32_t maxExposureTimeUs);
    // Coarser durations convert implicitly, so std::chrono::milliseconds(10) arrives as 10000 us,
    // while nanoseconds do not compile. A plain integer picks the uint32_t overload, as the
    // duration constructor is explicit.
    CameraControl& setAutoExposureLimit(std::chrono::microseconds maxExposureTime);
    CameraControl& setAntiBandingMode(AntiBandingMode mode);
    CameraControl& setManualExposure(uint32_t exposureTimeUs, uint32_t sensitivityIso);
    CameraControl& setManualExposure(std::chrono::microseconds exposureTime, uint32_t sensitivityIso);

    // White balance.
    CameraControl& setAutoWhiteBalanceMode(AutoWhiteBalanceMode mode);
    CameraControl& setAutoWhiteBalanceLock(bool lock);
    // 1000..12000 K.
    CameraControl& setManualWhiteBalance(int colorTemperatureK);

    // Image processing: -10..10 for brightness, contrast, saturation; 0..4
    // for sharpness and the denoise strengths.
    CameraControl& setBrightness(int value);
    CameraControl& setContrast(int value);
    CameraControl& setSaturation(int value);
    CameraControl& setSharpness(int value);
    CameraControl& setLumaDenoise(int value);
    CameraControl& setChromaDenoise(int value);
    CameraControl& setSceneMode(SceneMode mode);
    CameraControl& setEffectMode(EffectMode mode);
    CameraControl& setControlMode(ControlMode mode);
    CameraControl& setCaptureIntent(CaptureIntent mode);

    CameraControl& setMisc(std::string control, std::string value);
    CameraControl& setMisc(std::string control, int value);
    // Needs a true float: 1.5f selects this overload, but the double 1.5 converts equally well to
    // int and float, so that call is ambiguous and does not compile.
    CameraControl& setMisc(std::string control, float value);
    // Returns void, so it can end a chain but not continue one.
    void clearMiscControls();

    // The getters describe this message, not the current state of a camera.
    bool getCaptureStill() const;
    std::chrono::microseconds getExposureTime() const;
    int getSensitivity() const;
    int getLensPosition() const;
    float getLensPositionRaw() const;
};

}  // namespace dai

/*
 * Holds the commands of one camera-control message as a bit mask beside the values they need. The
 * two parts are independent: setCommand changes only the mask, so whoever fills a message must
 * also write the matching fields, and a reader should check getCommand before using a field. The
 * mask records which commands are present but not their order; setterCalls keeps that.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "depthai-shared/datatype/RawBuffer.hpp"

namespace dai {

// Wire form of a camera-control message. Every setter of CameraControl sets
// one bit of 'cmdMask' (one message may carry many commands) and the fields
// the command needs.
struct RawCameraControl : public RawBuffer {
    // The bit numbers of 'cmdMask', depthai-core's own (with its gaps).
    enum class Command : uint8_t {
        START_STREAM = 1,
        STOP_STREAM = 2,
        STILL_CAPTURE = 3,
        MOVE_LENS = 4,
        AF_TRIGGER = 5,
        AE_MANUAL = 6,
        AE_AUTO = 7,
        AWB_MODE = 8,
        SCENE_MODE = 9,
        ANTIBANDING_MODE = 10,
        EXPOSURE_COMPENSATION = 11,
        AE_LOCK = 13,
        AE_TARGET_FPS_RANGE = 14,  // also carries aeMaxExposureTimeUs (setAutoExposureLimit)
        AWB_LOCK = 16,
        CAPTURE_INTENT = 17,
        CONTROL_MODE = 18,
        FRAME_DURATION = 21,
        SENSITIVITY = 23,
        EFFECT_MODE = 24,
        AF_MODE = 26,
        NOISE_REDUCTION_STRENGTH = 27,
        SATURATION = 28,
        BRIGHTNESS = 31,
        STREAM_FORMAT = 33,
        RESOLUTION = 34,
        SHARPNESS = 35,
        CUSTOM_USECASE = 40,
        CUSTOM_CAPT_MODE = 41,
        CUSTOM_EXP_BRACKETS = 42,
        CUSTOM_CAPTURE = 43,
        CONTRAST = 44,
        AE_REGION = 45,
        AF_REGION = 46,
        LUMA_DENOISE = 47,
        CHROMA_DENOISE = 48,
        WB_COLOR_TEMP = 49,
        EXTERNAL_TRIGGER = 50,
        AF_LENS_RANGE = 51,
        FRAME_SYNC = 52,
        STROBE_CONFIG = 53,
        STROBE_TIMINGS = 54,
        // Command numbers must stay below 64, because each is a shift count into the 64-bit mask.
        MOVE_LENS_RAW = 55,
    };

    enum class AutoFocusMode : uint8_t { OFF = 0, AUTO, MACRO, CONTINUOUS_VIDEO, CONTINUOUS_PICTURE, EDOF };

    enum class AutoWhiteBalanceMode : uint8_t {
        OFF = 0,
        AUTO,
        INCANDESCENT,
        FLUORESCENT,
        WARM_FLUORESCENT,
        DAYLIGHT,
        CLOUDY_DAYLIGHT,
        TWILIGHT,
        SHADE,
    };

    enum class SceneMode : uint8_t {
        UNSUPPORTED = 0,
        FACE_PRIORITY,
        ACTION,
        PORTRAIT,
        LANDSCAPE,
        NIGHT,
        NIGHT_PORTRAIT,
        THEATRE,
        BEACH,
        SNOW,
        SUNSET,
        STEADYPHOTO,
        FIREWORKS,
        SPORTS,
        PARTY,
        CANDLELIGHT,
        BARCODE,
    };

    // The zero value is OFF, yet the antiBandingMode field starts at MAINS_50_HZ.
    enum class AntiBandingMode : uint8_t { OFF = 0, MAINS_50_HZ, MAINS_60_HZ, AUTO };

    enum class CaptureIntent : uint8_t { CUSTOM = 0, PREVIEW, STILL_CAPTURE, VIDEO_RECORD, VIDEO_SNAPSHOT, ZERO_SHUTTER_LAG };

    enum class ControlMode : uint8_t { OFF = 0, AUTO, USE_SCENE_MODE };

    enum class EffectMode : uint8_t { OFF = 0, MONO, NEGATIVE, SOLARIZE, SEPIA, POSTERIZE, WHITEBOARD, BLACKBOARD, AQUA };

    enum class FrameSyncMode : uint8_t { OFF = 0, OUTPUT, INPUT };

    struct ManualExposureParams {
        uint32_t exposureTimeUs = 0;
        uint32_t sensitivityIso = 0;
        uint32_t frameDurationUs = 0;
    };

    // Rectangle in sensor-resolution pixels.
    struct RegionParams {
        uint16_t x = 0;
        uint16_t y = 0;
        uint16_t width = 0;
        uint16_t height = 0;
        uint32_t priority = 0;
    };

    struct StrobeTimings {
        // The offsets are signed, so they can point to either side of their reference instant,
        // while the duration cannot be negative.
        int32_t exposureBeginOffsetUs = 0;
        int32_t exposureEndOffsetUs = 0;
        uint32_t durationUs = 0;
    };

    struct StrobeConfig {
        uint8_t enable = 0;
        uint8_t activeLevel = 0;
        // The default of -1 is no pin number, so a fresh configuration names no pin.
        int8_t gpioNumber = -1;
    };

    // Zero means that the message carries no command, whatever the fields below contain.
    uint64_t cmdMask = 0;

    // Defaults are not requests: this starts at CONTINUOUS_VIDEO while the AF_MODE bit is clear.
    // Several defaults also differ from their enum's zero, so zero-filling the fields is not the
    // same as constructing a new message.
    AutoFocusMode autoFocusMode = AutoFocusMode::CONTINUOUS_VIDEO;
    uint8_t lensPosition = 0;
    float lensPositionRaw = 0.0f;
    uint8_t lensPosAutoInfinity = 0;
    uint8_t lensPosAutoMacro = 0;
    ManualExposureParams expManual;
    RegionParams aeRegion;
    RegionParams afRegion;
    AutoWhiteBalanceMode awbMode = AutoWhiteBalanceMode::AUTO;
    SceneMode sceneMode = SceneMode::UNSUPPORTED;
    AntiBandingMode antiBandingMode = AntiBandingMode::MAINS_50_HZ;
    CaptureIntent captureIntent = CaptureIntent::CUSTOM;
    ControlMode controlMode = ControlMode::AUTO;
    EffectMode effectMode = EffectMode::OFF;
    FrameSyncMode frameSyncMode = FrameSyncMode::OFF;
    StrobeConfig strobeConfig;
    StrobeTimings strobeTimings;
    uint32_t aeMaxExposureTimeUs = 0;
    bool aeLockMode = false;
    bool awbLockMode = false;
    int8_t expCompensation = 0;
    int8_t brightness = 0;
    int8_t contrast = 0;
    int8_t saturation = 0;
    uint8_t sharpness = 1;
    uint8_t lumaDenoise = 1;
    uint8_t chromaDenoise = 1;
    uint16_t wbColorTemp = 0;
    uint8_t lowPowerNumFramesBurst = 0;
    uint8_t lowPowerNumFramesDiscard = 0;
    // A vector of pairs keeps insertion order and repeated keys, which a map would not.
    std::vector<std::pair<std::string, std::string>> miscControls;

    // Simulator bookkeeping: the setter calls that filled this message, in
    // call order, each as (setter name, integer arguments). The simulated
    // camera keeps them in its control journal.
    std::vector<std::pair<std::string, std::vector<long long>>> setterCalls;

    // Adds or removes one command and leaves the others. Starting from zero, AE_AUTO (7) gives
    // 128, adding AE_LOCK (13) gives 8320, and clearing AE_AUTO leaves 8192. Opposing commands do
    // not cancel each other: setting AE_MANUAL keeps an earlier AE_AUTO bit unless the caller
    // clears it.
    void setCommand(Command cmd, bool value = true) {
        // The constant must be 64 bits wide, since shifting a 32-bit one by 32 or more, as for
        // MOVE_LENS_RAW (55), is undefined.
        const uint64_t bit = 1ULL << static_cast<uint8_t>(cmd);
        cmdMask = value ? (cmdMask | bit) : (cmdMask & ~bit);
    }
    bool getCommand(Command cmd) const { return (cmdMask & (1ULL << static_cast<uint8_t>(cmd))) != 0; }

    ~RawCameraControl() override;
    DatatypeEnum getType() const override;
};

}  // namespace dai

// One control message as a camera receives it: the commands it carries (one
// bit each in `cmdMask`) and the values those commands read. The fields are
// those of the camera-control record on the wire, in its order, with plain
// types, so that a decoder of the wire record and a stand-in that builds the
// message through an API both fill the same struct. Knows neither an API nor
// a transport.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lirra::camera {

// The bit numbers of `cmdMask`.
enum class Command : std::uint8_t {
    StartStream = 1,
    StopStream = 2,
    StillCapture = 3,
    MoveLens = 4,
    AfTrigger = 5,
    AeManual = 6,
    AeAuto = 7,
    AwbMode = 8,
    SceneMode = 9,
    AntiBandingMode = 10,
    ExposureCompensation = 11,
    AeLock = 13,
    AeTargetFpsRange = 14,  // also the automatic exposure's time limit
    AwbLock = 16,
    CaptureIntent = 17,
    ControlMode = 18,
    FrameDuration = 21,
    Sensitivity = 23,
    EffectMode = 24,
    AfMode = 26,
    NoiseReductionStrength = 27,
    Saturation = 28,
    Brightness = 31,
    StreamFormat = 33,
    Resolution = 34,
    Sharpness = 35,
    Contrast = 44,
    AeRegion = 45,
    AfRegion = 46,
    LumaDenoise = 47,
    ChromaDenoise = 48,
    WbColorTemp = 49,
    ExternalTrigger = 50,
    AfLensRange = 51,
    FrameSync = 52,
    StrobeConfig = 53,
    StrobeTimings = 54,
    MoveLensRaw = 55,
};

enum class AutoFocusMode : std::uint8_t { Off = 0, Auto, Macro, ContinuousVideo, ContinuousPicture, Edof };

enum class AutoWhiteBalanceMode : std::uint8_t {
    Off = 0,
    Auto,
    Incandescent,
    Fluorescent,
    WarmFluorescent,
    Daylight,
    CloudyDaylight,
    Twilight,
    Shade,
};

// A rectangle in sensor pixels (the sensor's full resolution).
struct Region {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t priority = 0;
};

struct ControlMessage {
    std::uint64_t cmdMask = 0;
    AutoFocusMode autoFocusMode = AutoFocusMode::ContinuousVideo;
    std::uint8_t lensPosition = 0;
    float lensPositionRaw = 0.0f;
    std::uint8_t lensPosAutoInfinity = 0;
    std::uint8_t lensPosAutoMacro = 0;
    struct {
        std::uint32_t exposureTimeUs = 0;
        std::uint32_t sensitivityIso = 0;
        std::uint32_t frameDurationUs = 0;
    } expManual;
    Region aeRegion;
    Region afRegion;
    AutoWhiteBalanceMode awbMode = AutoWhiteBalanceMode::Off;
    std::uint8_t sceneMode = 0;
    std::uint8_t antiBandingMode = 0;  // off, 50 Hz, 60 Hz, auto
    bool aeLockMode = false;
    bool awbLockMode = false;
    std::uint8_t captureIntent = 0;
    std::uint8_t controlMode = 0;
    std::uint8_t effectMode = 0;
    std::uint8_t frameSyncMode = 0;
    struct {
        std::uint8_t enable = 0;
        std::uint8_t activeLevel = 0;
        std::int8_t gpioNumber = 0;
    } strobeConfig;
    struct {
        std::int32_t exposureBeginOffsetUs = 0;
        std::int32_t exposureEndOffsetUs = 0;
        std::uint32_t durationUs = 0;
    } strobeTimings;
    std::uint32_t aeMaxExposureTimeUs = 0;
    std::int8_t expCompensation = 0;
    std::int8_t brightness = 0;
    std::int8_t contrast = 0;
    std::int8_t saturation = 0;
    std::uint8_t sharpness = 0;
    std::uint8_t lumaDenoise = 0;
    std::uint8_t chromaDenoise = 0;
    std::uint16_t wbColorTemp = 0;
    std::uint8_t lowPowerNumFramesBurst = 0;
    std::uint8_t lowPowerNumFramesDiscard = 0;
    std::vector<std::pair<std::string, std::string>> miscControls;

    bool has(Command command) const { return (cmdMask >> static_cast<unsigned>(command) & 1u) != 0; }
    void set(Command command) { cmdMask |= std::uint64_t{1} << static_cast<unsigned>(command); }
};

// The sensor settings a frame was captured with: what its metadata reports.
struct FrameSettings {
    std::int32_t exposureUs = 0;
    std::int32_t iso = 0;
    std::int32_t lensPosition = 0;  // 0..255
    float lensPositionRaw = 0.0f;   // 0..1
    std::int32_t colorTemperatureK = 0;
};

// How the picture is turned on its way out of the sensor.
enum class Orientation { Normal, HorizontalMirror, VerticalFlip, Rotate180 };

}  // namespace lirra::camera

/*
 * Translates in two directions between depthai-core's types and the camera unit's. Control
 * messages and camera node settings go towards the camera, copied into fresh values, while frame
 * descriptions come back and are written into a frame the caller owns. Where a value is copied or
 * cast unchanged, compile-time checks stand behind the command bits and the autofocus and
 * white-balance modes. Nothing is kept between calls, and the description functions never touch
 * the pixel data.
 */
#include "api/CameraMessages.hpp"

#include <cstdint>

namespace dai {

namespace {

namespace cam = lirra::camera;
using Cmd = RawCameraControl::Command;

// The mask is copied bit for bit, so every command the camera reads must
// sit on the same bit on both sides.
constexpr bool sameBit(Cmd daiCommand, cam::Command cameraCommand) {
    // Both enumerations are scoped to their own library and can't be compared directly, so each
    // side is reduced to its number first. It is constexpr so that the assertion below can call
    // it.
    return static_cast<unsigned>(daiCommand) == static_cast<unsigned>(cameraCommand);
}
// Only the pairs listed here are compared. A command added to both enumerations needs its own
// pair, or a difference in numbering would go unnoticed and the camera would read one command as
// another.
static_assert(sameBit(Cmd::START_STREAM, cam::Command::StartStream) && sameBit(Cmd::STOP_STREAM, cam::Command::StopStream) &&
                  sameBit(Cmd::STILL_CAPTURE, cam::Command::StillCapture) && sameBit(Cmd::MOVE_LENS, cam::Command::MoveLens) &&
                  sameBit(Cmd::AF_TRIGGER, cam::Command::AfTrigger) && sameBit(Cmd::AE_MANUAL, cam::Command::AeManual) &&
                  sameBit(Cmd::AE_AUTO, cam::Command::AeAuto) && sameBit(Cmd::AWB_MODE, cam::Command::AwbMode) &&
                  sameBit(Cmd::SCENE_MODE, cam::Command::SceneMode) && sameBit(Cmd::ANTIBANDING_MODE, cam::Command::AntiBandingMode) &&
                  sameBit(Cmd::EXPOSURE_COMPENSATION, cam::Command::ExposureCompensation) && sameBit(Cmd::AE_LOCK, cam::Command::AeLock) &&
                  sameBit(Cmd::AE_TARGET_FPS_RANGE, cam::Command::AeTargetFpsRange) && sameBit(Cmd::AWB_LOCK, cam::Command::AwbLock) &&
                  sameBit(Cmd::CAPTURE_INTENT, cam::Command::CaptureIntent) && sameBit(Cmd::CONTROL_MODE, cam::Command::ControlMode) &&
                  sameBit(Cmd::FRAME_DURATION, cam::Command::FrameDuration) && sameBit(Cmd::SENSITIVITY, cam::Command::Sensitivity) &&
                  sameBit(Cmd::EFFECT_MODE, cam::Command::EffectMode) && sameBit(Cmd::AF_MODE, cam::Command::AfMode) &&
                  sameBit(Cmd::NOISE_REDUCTION_STRENGTH, cam::Command::NoiseReductionStrength) && sameBit(Cmd::SATURATION, cam::Command::Saturation) &&
                  sameBit(Cmd::BRIGHTNESS, cam::Command::Brightness) && sameBit(Cmd::STREAM_FORMAT, cam::Command::StreamFormat) &&
                  sameBit(Cmd::RESOLUTION, cam::Command::Resolution) && sameBit(Cmd::SHARPNESS, cam::Command::Sharpness) &&
                  sameBit(Cmd::CONTRAST, cam::Command::Contrast) && sameBit(Cmd::AE_REGION, cam::Command::AeRegion) &&
                  sameBit(Cmd::AF_REGION, cam::Command::AfRegion) && sameBit(Cmd::LUMA_DENOISE, cam::Command::LumaDenoise) &&
                  sameBit(Cmd::CHROMA_DENOISE, cam::Command::ChromaDenoise) && sameBit(Cmd::WB_COLOR_TEMP, cam::Command::WbColorTemp) &&
                  sameBit(Cmd::EXTERNAL_TRIGGER, cam::Command::ExternalTrigger) && sameBit(Cmd::AF_LENS_RANGE, cam::Command::AfLensRange) &&
                  sameBit(Cmd::FRAME_SYNC, cam::Command::FrameSync) && sameBit(Cmd::STROBE_CONFIG, cam::Command::StrobeConfig) &&
                  sameBit(Cmd::STROBE_TIMINGS, cam::Command::StrobeTimings) && sameBit(Cmd::MOVE_LENS_RAW, cam::Command::MoveLensRaw),
              "the camera's command bits are depthai-core's");

// The two mode enumerations are cast value for value.
static_assert(static_cast<int>(RawCameraControl::AutoFocusMode::EDOF) == static_cast<int>(cam::AutoFocusMode::Edof) &&
                  static_cast<int>(RawCameraControl::AutoFocusMode::CONTINUOUS_VIDEO) == static_cast<int>(cam::AutoFocusMode::ContinuousVideo),
              "autofocus modes differ");
// A mismatch would raise no error at run time: the cast in toCameraMessage would quietly deliver a
// different white balance.
static_assert(static_cast<int>(RawCameraControl::AutoWhiteBalanceMode::SHADE) == static_cast<int>(cam::AutoWhiteBalanceMode::Shade) &&
                  static_cast<int>(RawCameraControl::AutoWhiteBalanceMode::DAYLIGHT) == static_cast<int>(cam::AutoWhiteBalanceMode::Daylight),
              "white-balance modes differ");

// Serves both the exposure and the focus region. Values pass through as they come, with no check
// against the picture or sensor size.
cam::Region toRegion(const RawCameraControl::RegionParams& r) {
    cam::Region region;
    region.x = r.x;
    region.y = r.y;
    region.width = r.width;
    region.height = r.height;
    region.priority = r.priority;
    return region;
}

// Narrows an enumerator of any type to one byte. Values up to 255 survive; a larger one would
// wrap, so 256 would become 0.
template <class E>
std::uint8_t byte(E e) {
    return static_cast<std::uint8_t>(e);
}

}  // namespace

// Fields are copied whether or not their command's bit is set in the mask; no command is
// interpreted here. A field added to both message types must also be assigned here, or the camera
// sees its initial value instead of the caller's.
lirra::camera::ControlMessage toCameraMessage(const RawCameraControl& raw) {
    cam::ControlMessage m;
    m.cmdMask = raw.cmdMask;
    m.autoFocusMode = static_cast<cam::AutoFocusMode>(raw.autoFocusMode);
    m.lensPosition = raw.lensPosition;
    m.lensPositionRaw = raw.lensPositionRaw;
    m.lensPosAutoInfinity = raw.lensPosAutoInfinity;
    m.lensPosAutoMacro = raw.lensPosAutoMacro;
    m.expManual.exposureTimeUs = raw.expManual.exposureTimeUs;
    m.expManual.sensitivityIso = raw.expManual.sensitivityIso;
    m.expManual.frameDurationUs = raw.expManual.frameDurationUs;
    m.aeRegion = toRegion(raw.aeRegion);
    m.afRegion = toRegion(raw.afRegion);
    m.awbMode = static_cast<cam::AutoWhiteBalanceMode>(raw.awbMode);
    // This mode and the others passed through byte() travel as plain numbers, not as a camera
    // enumeration, and the assertions above don't compare their values.
    m.sceneMode = byte(raw.sceneMode);
    m.antiBandingMode = byte(raw.antiBandingMode);
    m.aeLockMode = raw.aeLockMode;
    m.awbLockMode = raw.awbLockMode;
    m.captureIntent = byte(raw.captureIntent);
    m.controlMode = byte(raw.controlMode);
    m.effectMode = byte(raw.effectMode);
    m.frameSyncMode = byte(raw.frameSyncMode);
    m.strobeConfig.enable = raw.strobeConfig.enable;
    m.strobeConfig.activeLevel = raw.strobeConfig.activeLevel;
    m.strobeConfig.gpioNumber = raw.strobeConfig.gpioNumber;
    m.strobeTimings.exposureBeginOffsetUs = raw.strobeTimings.exposureBeginOffsetUs;
    m.strobeTimings.exposureEndOffsetUs = raw.strobeTimings.exposureEndOffsetUs;
    m.strobeTimings.durationUs = raw.strobeTimings.durationUs;
    m.aeMaxExposureTimeUs = raw.aeMaxExposureTimeUs;
    m.expCompensation = raw.expCompensation;
    m.brightness = raw.brightness;
    m.contrast = raw.contrast;
    m.saturation = raw.saturation;
    m.sharpness = raw.sharpness;
    m.lumaDenoise = raw.lumaDenoise;
    m.chromaDenoise = raw.chromaDenoise;
    m.wbColorTemp = raw.wbColorTemp;
    m.lowPowerNumFramesBurst = raw.lowPowerNumFramesBurst;
    m.lowPowerNumFramesDiscard = raw.lowPowerNumFramesDiscard;
    m.miscControls = raw.miscControls;
    return m;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when an orientation is added.
lirra::camera::Orientation toCameraOrientation(CameraImageOrientation orientation) {
    switch(orientation) {
        case CameraImageOrientation::HORIZONTAL_MIRROR: return cam::Orientation::HorizontalMirror;
        case CameraImageOrientation::VERTICAL_FLIP: return cam::Orientation::VerticalFlip;
        case CameraImageOrientation::ROTATE_180_DEG: return cam::Orientation::Rotate180;
        case CameraImageOrientation::AUTO:
        case CameraImageOrientation::NORMAL: break;
    }
    // Reached by AUTO and NORMAL, and also by a number that matches no enumerator.
    return cam::Orientation::Normal;
}

lirra::camera::StreamFormat toStreamFormat(const PipelineInspector::CameraDesc& camera) {
    cam::StreamFormat format;
    format.width = camera.ispWidth;
    format.height = camera.ispHeight;
    // The sensor size follows from the resolution setting and is separate from the ISP output size
    // above, so the two may differ.
    sensorSize(camera.props.resolution, format.sensorWidth, format.sensorHeight);
    format.orientation = toCameraOrientation(camera.props.imageOrientation);
    // Zero, a negative rate and NaN all fail the comparison and give 30; a small positive rate
    // such as 0.5 is kept.
    format.fps = camera.props.fps > 0 ? camera.props.fps : 30.0;
    return format;
}

// Fields not assigned here keep whatever the caller put in them.
void describeFrame(RawImgFrame& frame, const lirra::camera::FrameLayout& layout, const lirra::camera::Shot& shot) {
    frame.fb.type = RawImgFrame::Type::NV12;
    frame.fb.width = static_cast<unsigned>(layout.width);
    frame.fb.height = static_cast<unsigned>(layout.height);
    // Stride equals width, so luma rows must be packed without padding. At 1920x1080 they fill
    // 1920 * 1080 = 2073600 bytes.
    frame.fb.stride = static_cast<unsigned>(layout.width);
    frame.fb.bytesPP = 1;
    frame.fb.p1Offset = 0;
    frame.fb.p2Offset = static_cast<unsigned>(layout.chromaOffset());
    // NV12 interleaves U and V in a single plane, so both chroma offsets name the same start.
    frame.fb.p3Offset = frame.fb.p2Offset;
    // Exposure, lens and colour values come from the shot itself, so they describe this picture
    // and not a control message sent since.
    frame.cam.exposureTimeUs = shot.settings.exposureUs;
    frame.cam.sensitivityIso = shot.settings.iso;
    frame.cam.lensPosition = shot.settings.lensPosition;
    frame.cam.lensPositionRaw = shot.settings.lensPositionRaw;
    frame.cam.wbColorTemp = shot.settings.colorTemperatureK;
    frame.sequenceNum = shot.sequence;
}

void describeEncodedFrame(RawImgFrame& frame, const lirra::camera::FrameLayout& layout, const lirra::camera::Shot& shot) {
    // Must run first: it sets NV12 and the chroma offsets, which the lines below replace. Called
    // last, it would label the JPEG as raw pixels.
    describeFrame(frame, layout, shot);
    frame.fb.type = RawImgFrame::Type::BITSTREAM;
    // Compressed data has no planes, and the raw chroma offset could point beyond its end. Width,
    // height and stride still describe the picture, so the byte count can't be worked out from
    // them.
    frame.fb.p2Offset = 0;
    frame.fb.p3Offset = 0;
}

}  // namespace dai

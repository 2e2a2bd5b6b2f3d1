// CameraControl: each setter fills the wire form and records its call for
// the control journal.
#include <cmath>

#include "depthai/pipeline/datatype/ADatatype.hpp"
#include "depthai/pipeline/datatype/Buffer.hpp"
#include "depthai/pipeline/datatype/CameraControl.hpp"
#include "depthai/pipeline/datatype/ImgFrame.hpp"

namespace dai {

namespace {

using Cmd = RawCameraControl::Command;

// Appends to the journal in call order and merges nothing, so calling a setter twice leaves two
// entries. Setters pass the arguments they were given, which can differ from the narrowed values
// stored in the wire form.
void record(RawCameraControl& cfg, const char* name, std::vector<long long> args = {}) {
    cfg.setterCalls.emplace_back(name, std::move(args));
}

// Scoped enumerations do not convert to integers by themselves; this lets a mode go into the
// journal's argument list as its numeric value.
template <class E>
long long num(E e) {
    return static_cast<long long>(e);
}

}  // namespace

CameraControl::CameraControl() : CameraControl(std::make_shared<RawCameraControl>()) {}
// The pointer is dereferenced here, so it must not be null. The base class shares ownership of the
// same object.
CameraControl::CameraControl(std::shared_ptr<RawCameraControl> ptr) : Buffer(ptr), cfg(*ptr) {}
CameraControl::~CameraControl() = default;

std::shared_ptr<RawBuffer> CameraControl::serialize() const {
    // Hands out the shared pointer itself, not a copy, so the receiver and this object refer to
    // the same buffer.
    return raw;
}

// The only setter here that passes an on/off flag along with its command, so a still request can
// also be withdrawn. getCaptureStill reads the same command back.
CameraControl& CameraControl::setCaptureStill(bool capture) {
    cfg.setCommand(Cmd::STILL_CAPTURE, capture);
    record(cfg, "setCaptureStill", {capture ? 1 : 0});
    return *this;
}

CameraControl& CameraControl::setStartStreaming() {
    cfg.setCommand(Cmd::START_STREAM);
    record(cfg, "setStartStreaming");
    return *this;
}

CameraControl& CameraControl::setStopStreaming() {
    cfg.setCommand(Cmd::STOP_STREAM);
    record(cfg, "setStopStreaming");
    return *this;
}

// Both counts are cut to 8 bits without a range check: 300 is stored as 44 (300 - 256), while the
// journal entry keeps 300.
CameraControl& CameraControl::setExternalTrigger(int numFramesBurst, int numFramesDiscard) {
    cfg.setCommand(Cmd::EXTERNAL_TRIGGER);
    cfg.lowPowerNumFramesBurst = static_cast<uint8_t>(numFramesBurst);
    cfg.lowPowerNumFramesDiscard = static_cast<uint8_t>(numFramesDiscard);
    record(cfg, "setExternalTrigger", {numFramesBurst, numFramesDiscard});
    return *this;
}

CameraControl& CameraControl::setFrameSyncMode(FrameSyncMode mode) {
    cfg.setCommand(Cmd::FRAME_SYNC);
    cfg.frameSyncMode = mode;
    record(cfg, "setFrameSyncMode", {num(mode)});
    return *this;
}

CameraControl& CameraControl::setStrobeSensor(int activeLevel) {
    cfg.setCommand(Cmd::STROBE_CONFIG);
    cfg.strobeConfig.enable = 1;
    cfg.strobeConfig.activeLevel = static_cast<uint8_t>(activeLevel);
    // This is what separates the sensor variant from setStrobeExternal, which stores a real pin
    // number in the same field. Without the reset, a pin from an earlier external call would
    // remain.
    cfg.strobeConfig.gpioNumber = -1;
    record(cfg, "setStrobeSensor", {activeLevel});
    return *this;
}

// Shares its command and fields with setStrobeSensor, so the later of the two calls decides the
// configuration.
CameraControl& CameraControl::setStrobeExternal(int gpioNumber, int activeLevel) {
    cfg.setCommand(Cmd::STROBE_CONFIG);
    cfg.strobeConfig.enable = 1;
    cfg.strobeConfig.activeLevel = static_cast<uint8_t>(activeLevel);
    cfg.strobeConfig.gpioNumber = static_cast<int8_t>(gpioNumber);
    record(cfg, "setStrobeExternal", {gpioNumber, activeLevel});
    return *this;
}

CameraControl& CameraControl::setStrobeDisable() {
    cfg.setCommand(Cmd::STROBE_CONFIG);
    // Only the enable flag changes; level and pin keep their last values, and both enabling
    // setters write them afresh.
    cfg.strobeConfig.enable = 0;
    record(cfg, "setStrobeDisable");
    return *this;
}

CameraControl& CameraControl::setAutoFocusMode(AutoFocusMode mode) {
    cfg.setCommand(Cmd::AF_MODE);
    cfg.autoFocusMode = mode;
    record(cfg, "setAutoFocusMode", {num(mode)});
    return *this;
}

CameraControl& CameraControl::setAutoFocusTrigger() {
    cfg.setCommand(Cmd::AF_TRIGGER);
    record(cfg, "setAutoFocusTrigger");
    return *this;
}

// The two ends are stored as given, with no check of their order. Each is cut to 8 bits, so 0 to
// 255 survives unchanged.
CameraControl& CameraControl::setAutoFocusLensRange(int infinityPosition, int macroPosition) {
    cfg.setCommand(Cmd::AF_LENS_RANGE);
    cfg.lensPosAutoInfinity = static_cast<uint8_t>(infinityPosition);
    cfg.lensPosAutoMacro = static_cast<uint8_t>(macroPosition);
    record(cfg, "setAutoFocusLensRange", {infinityPosition, macroPosition});
    return *this;
}

// The coordinates are 16-bit parameters, so any narrowing happens in the caller's conversion and
// the journal shows the same numbers as the wire form.
CameraControl& CameraControl::setAutoFocusRegion(uint16_t startX, uint16_t startY, uint16_t width, uint16_t height) {
    cfg.setCommand(Cmd::AF_REGION);
    cfg.afRegion.x = startX;
    cfg.afRegion.y = startY;
    cfg.afRegion.width = width;
    cfg.afRegion.height = height;
    // Priority is fixed at 1 and is not journaled, as the caller does not supply it.
    cfg.afRegion.priority = 1;
    record(cfg, "setAutoFocusRegion", {startX, startY, width, height});
    return *this;
}

// The parameter is already 8 bits wide, so unlike in the int setters the journal cannot show a
// larger value than the one stored.
CameraControl& CameraControl::setManualFocus(uint8_t lensPosition) {
    cfg.setCommand(Cmd::MOVE_LENS);
    cfg.lensPosition = lensPosition;
    record(cfg, "setManualFocus", {lensPosition});
    return *this;
}

CameraControl& CameraControl::setManualFocusRaw(float lensPositionRaw) {
    cfg.setCommand(Cmd::MOVE_LENS_RAW);
    cfg.lensPositionRaw = lensPositionRaw;
    // The journal holds integers only, so the position is recorded in thousandths, rounded to
    // nearest: 0.5 becomes 500 and 0.1234 becomes 123. The wire form keeps the full float.
    record(cfg, "setManualFocusRaw", {std::llround(static_cast<double>(lensPositionRaw) * 1000.0)});
    return *this;
}

CameraControl& CameraControl::setAutoExposureEnable() {
    cfg.setCommand(Cmd::AE_AUTO);
    record(cfg, "setAutoExposureEnable");
    return *this;
}

// The command is set for unlocking too; aeLockMode carries the direction, so false is sent as an
// explicit unlock.
CameraControl& CameraControl::setAutoExposureLock(bool lock) {
    cfg.setCommand(Cmd::AE_LOCK);
    cfg.aeLockMode = lock;
    record(cfg, "setAutoExposureLock", {lock ? 1 : 0});
    return *this;
}

CameraControl& CameraControl::setAutoExposureRegion(uint16_t startX, uint16_t startY, uint16_t width, uint16_t height) {
    cfg.setCommand(Cmd::AE_REGION);
    cfg.aeRegion.x = startX;
    cfg.aeRegion.y = startY;
    cfg.aeRegion.width = width;
    cfg.aeRegion.height = height;
    cfg.aeRegion.priority = 1;
    record(cfg, "setAutoExposureRegion", {startX, startY, width, height});
    return *this;
}

CameraControl& CameraControl::setAutoExposureCompensation(int compensation) {
    cfg.setCommand(Cmd::EXPOSURE_COMPENSATION);
    // The field is signed, so negative steps survive: -3 is stored as -3. Values outside -128 to
    // 127 do not fit, though the journal still shows them.
    cfg.expCompensation = static_cast<int8_t>(compensation);
    record(cfg, "setAutoExposureCompensation", {compensation});
    return *this;
}

CameraControl& CameraControl::setAutoExposureLimit(uint32_t maxExposureTimeUs) {
    // depthai-core has no command of its own for the limit: it rides on the
    // frame-rate range command.
    cfg.setCommand(Cmd::AE_TARGET_FPS_RANGE);
    cfg.aeMaxExposureTimeUs = maxExposureTimeUs;
    record(cfg, "setAutoExposureLimit", {static_cast<long long>(maxExposureTimeUs)});
    return *this;
}

// Coarser durations convert implicitly, so 33 ms arrives as a count of 33000. Forwarding leaves a
// single journal entry, in microseconds.
CameraControl& CameraControl::setAutoExposureLimit(std::chrono::microseconds maxExposureTime) {
    return setAutoExposureLimit(static_cast<uint32_t>(maxExposureTime.count()));
}

CameraControl& CameraControl::setAntiBandingMode(AntiBandingMode mode) {
    cfg.setCommand(Cmd::ANTIBANDING_MODE);
    cfg.antiBandingMode = mode;
    record(cfg, "setAntiBandingMode", {num(mode)});
    return *this;
}

CameraControl& CameraControl::setManualExposure(uint32_t exposureTimeUs, uint32_t sensitivityIso) {
    cfg.setCommand(Cmd::AE_MANUAL);
    cfg.expManual.exposureTimeUs = exposureTimeUs;
    cfg.expManual.sensitivityIso = sensitivityIso;
    // Reset because this call has no frame duration to offer; a value left in the reused message
    // would otherwise travel with the new exposure.
    cfg.expManual.frameDurationUs = 0;
    record(cfg, "setManualExposure", {static_cast<long long>(exposureTimeUs), static_cast<long long>(sensitivityIso)});
    return *this;
}

// Forwards to the integer form, so both spellings give the same wire form and journal entry.
CameraControl& CameraControl::setManualExposure(std::chrono::microseconds exposureTime, uint32_t sensitivityIso) {
    return setManualExposure(static_cast<uint32_t>(exposureTime.count()), sensitivityIso);
}

CameraControl& CameraControl::setAutoWhiteBalanceMode(AutoWhiteBalanceMode mode) {
    cfg.setCommand(Cmd::AWB_MODE);
    cfg.awbMode = mode;
    record(cfg, "setAutoWhiteBalanceMode", {num(mode)});
    return *this;
}

CameraControl& CameraControl::setAutoWhiteBalanceLock(bool lock) {
    cfg.setCommand(Cmd::AWB_LOCK);
    cfg.awbLockMode = lock;
    record(cfg, "setAutoWhiteBalanceLock", {lock ? 1 : 0});
    return *this;
}

CameraControl& CameraControl::setManualWhiteBalance(int colorTemperatureK) {
    cfg.setCommand(Cmd::WB_COLOR_TEMP);
    // Stored in 16 bits: 5600 fits, whereas 70000 would become 4464 (70000 - 65536). The journal
    // keeps the int as passed.
    cfg.wbColorTemp = static_cast<uint16_t>(colorTemperatureK);
    record(cfg, "setManualWhiteBalance", {colorTemperatureK});
    return *this;
}

CameraControl& CameraControl::setBrightness(int value) {
    cfg.setCommand(Cmd::BRIGHTNESS);
    // Brightness, contrast and saturation are signed 8-bit fields, so values below zero are kept.
    cfg.brightness = static_cast<int8_t>(value);
    record(cfg, "setBrightness", {value});
    return *this;
}

CameraControl& CameraControl::setContrast(int value) {
    cfg.setCommand(Cmd::CONTRAST);
    cfg.contrast = static_cast<int8_t>(value);
    record(cfg, "setContrast", {value});
    return *this;
}

CameraControl& CameraControl::setSaturation(int value) {
    cfg.setCommand(Cmd::SATURATION);
    cfg.saturation = static_cast<int8_t>(value);
    record(cfg, "setSaturation", {value});
    return *this;
}

CameraControl& CameraControl::setSharpness(int value) {
    cfg.setCommand(Cmd::SHARPNESS);
    // Sharpness and the two denoise strengths are unsigned, unlike the three settings above: -1
    // would be stored as 255 and journaled as -1.
    cfg.sharpness = static_cast<uint8_t>(value);
    record(cfg, "setSharpness", {value});
    return *this;
}

CameraControl& CameraControl::setLumaDenoise(int value) {
    cfg.setCommand(Cmd::LUMA_DENOISE);
    cfg.lumaDenoise = static_cast<uint8_t>(value);
    record(cfg, "setLumaDenoise", {value});
    return *this;
}

CameraControl& CameraControl::setChromaDenoise(int value) {
    cfg.setCommand(Cmd::CHROMA_DENOISE);
    cfg.chromaDenoise = static_cast<uint8_t>(value);
    record(cfg, "setChromaDenoise", {value});
    return *this;
}

CameraControl& CameraControl::setSceneMode(SceneMode mode) {
    cfg.setCommand(Cmd::SCENE_MODE);
    cfg.sceneMode = mode;
    record(cfg, "setSceneMode", {num(mode)});
    return *this;
}

CameraControl& CameraControl::setEffectMode(EffectMode mode) {
    cfg.setCommand(Cmd::EFFECT_MODE);
    cfg.effectMode = mode;
    record(cfg, "setEffectMode", {num(mode)});
    return *this;
}

CameraControl& CameraControl::setControlMode(ControlMode mode) {
    cfg.setCommand(Cmd::CONTROL_MODE);
    cfg.controlMode = mode;
    record(cfg, "setControlMode", {num(mode)});
    return *this;
}

CameraControl& CameraControl::setCaptureIntent(CaptureIntent mode) {
    cfg.setCommand(Cmd::CAPTURE_INTENT);
    cfg.captureIntent = mode;
    record(cfg, "setCaptureIntent", {num(mode)});
    return *this;
}

// Misc controls are key/value text and set no command. Entries are appended, so repeating a key
// keeps both pairs in call order. The journal notes the call without its arguments, since it can
// hold only integers.
CameraControl& CameraControl::setMisc(std::string control, std::string value) {
    cfg.miscControls.emplace_back(std::move(control), std::move(value));
    record(cfg, "setMisc");
    return *this;
}

CameraControl& CameraControl::setMisc(std::string control, int value) {
    // The value travels as decimal text, so 7 becomes "7"; being an integer, it can also be
    // journaled.
    cfg.miscControls.emplace_back(std::move(control), std::to_string(value));
    record(cfg, "setMisc", {value});
    return *this;
}

CameraControl& CameraControl::setMisc(std::string control, float value) {
    // std::to_string writes six decimals, so 0.5 becomes "0.500000" and smaller differences are
    // lost.
    cfg.miscControls.emplace_back(std::move(control), std::to_string(value));
    record(cfg, "setMisc");
    return *this;
}

// Drops the pending pairs only; the journal keeps the earlier setMisc entries and gains one for
// this call.
void CameraControl::clearMiscControls() {
    cfg.miscControls.clear();
    record(cfg, "clearMiscControls");
}

bool CameraControl::getCaptureStill() const {
    return cfg.getCommand(Cmd::STILL_CAPTURE);
}
// This and the getters below return the stored fields, whether or not the matching command was
// set; they do not report what the camera is actually using.
std::chrono::microseconds CameraControl::getExposureTime() const {
    return std::chrono::microseconds(cfg.expManual.exposureTimeUs);
}
int CameraControl::getSensitivity() const {
    return static_cast<int>(cfg.expManual.sensitivityIso);
}
int CameraControl::getLensPosition() const {
    return cfg.lensPosition;
}
float CameraControl::getLensPositionRaw() const {
    return cfg.lensPositionRaw;
}

}  // namespace dai

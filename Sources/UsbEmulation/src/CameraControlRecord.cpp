// The camera-control record (see CameraControlRecord.hpp).
#include "CameraControlRecord.hpp"

#include <utility>

namespace lirra::usbemu::firmware {
namespace {

using lirra::camera::ControlMessage;
using lirra::camera::Region;

// Sub-records of the control record.
constexpr std::uint64_t kExpManualMembers = 3;
// These counts head the nested structures on both sides: the reader expects exactly this number
// and the writer emits it. Adding or removing a member means changing the count, the reads and the
// writes together.
constexpr std::uint64_t kRegionMembers = 5;
constexpr std::uint64_t kStrobeConfigMembers = 3;
constexpr std::uint64_t kStrobeTimingsMembers = 3;
constexpr std::uint64_t kPairElements = 2;

// Stops at the first read that fails, so the region may be left partly filled. The caller ignores
// the result and relies on the reader's failed state instead.
bool readRegion(NopReader& r, Region& region)
{
    return r.expectStructure(kRegionMembers) && r.readU16(region.x) && r.readU16(region.y) && r.readU16(region.width) &&
           r.readU16(region.height) && r.readU32(region.priority);
}

// Mirrors readRegion member for member: four 16-bit values, then a 32-bit priority.
void writeRegion(NopWriter& w, const Region& region)
{
    w.writeStructure(kRegionMembers);
    w.writeU16(region.x);
    w.writeU16(region.y);
    w.writeU16(region.width);
    w.writeU16(region.height);
    w.writeU32(region.priority);
}

// A one-byte enumeration: the host's enums are u8-based, and the value is
// taken as it comes (the host does not check the range either).
template <typename Enum>
bool readEnum(NopReader& r, Enum& value)
{
    // The byte goes through a local, so a failed read leaves the caller's value as it was.
    std::uint8_t raw = 0;
    if (!r.readU8(raw)) return false;
    value = static_cast<Enum>(raw);
    return true;
}

// Reads an array of two-element arrays. Two controls arrive as count 2, then 2, key, value, then
// 2, key, value. Order and repeated keys are kept, since the pairs go into a list and not a map.
bool readMiscControls(NopReader& r, ControlMessage& m)
{
    std::uint64_t count = 0;
    if (!r.readArray(count)) return false;
    m.miscControls.clear();
    // The count comes from the message, so nothing is reserved from it; if it promises more pairs
    // than follow, the first failing read ends the loop.
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t elements = 0;
        std::pair<std::string, std::string> control;
        if (!r.readArray(elements)) return false;
        // An inner array of, say, three elements is a valid array, so the reader has not failed by
        // itself. It is failed here explicitly, because the position would no longer match the
        // next pair.
        if (elements != kPairElements) return r.fail();
        if (!r.readString(control.first) || !r.readString(control.second)) return false;
        m.miscControls.push_back(std::move(control));
    }
    return true;
}

}  // namespace

bool readCameraControl(NopReader& r, ControlMessage& m)
{
    // Everything is read into a local that is moved to the caller only at the end, so a record
    // that breaks off halfway leaves `m` unchanged.
    ControlMessage out;
    // From here the order of the calls is the record's layout; swapping two of them would put
    // values in the wrong members. Each nested structure counts as one of the 32 members, and so
    // does the list of misc controls that ends the record.
    r.expectStructure(kCameraControlMembers);
    r.readU64(out.cmdMask);
    readEnum(r, out.autoFocusMode);
    r.readU8(out.lensPosition);
    r.readF32(out.lensPositionRaw);
    r.readU8(out.lensPosAutoInfinity);
    r.readU8(out.lensPosAutoMacro);
    // The nested header has to be consumed before its three values, or they would be read one
    // element out of step.
    r.expectStructure(kExpManualMembers);
    r.readU32(out.expManual.exposureTimeUs);
    r.readU32(out.expManual.sensitivityIso);
    r.readU32(out.expManual.frameDurationUs);
    readRegion(r, out.aeRegion);
    readRegion(r, out.afRegion);
    readEnum(r, out.awbMode);
    r.readU8(out.sceneMode);
    r.readU8(out.antiBandingMode);
    r.readBool(out.aeLockMode);
    r.readBool(out.awbLockMode);
    r.readU8(out.captureIntent);
    r.readU8(out.controlMode);
    r.readU8(out.effectMode);
    r.readU8(out.frameSyncMode);
    r.expectStructure(kStrobeConfigMembers);
    r.readU8(out.strobeConfig.enable);
    r.readU8(out.strobeConfig.activeLevel);
    r.readI8(out.strobeConfig.gpioNumber);
    r.expectStructure(kStrobeTimingsMembers);
    r.readI32(out.strobeTimings.exposureBeginOffsetUs);
    r.readI32(out.strobeTimings.exposureEndOffsetUs);
    r.readU32(out.strobeTimings.durationUs);
    r.readU32(out.aeMaxExposureTimeUs);
    r.readI8(out.expCompensation);
    r.readI8(out.brightness);
    r.readI8(out.contrast);
    r.readI8(out.saturation);
    r.readU8(out.sharpness);
    r.readU8(out.lumaDenoise);
    r.readU8(out.chromaDenoise);
    r.readU16(out.wbColorTemp);
    r.readU8(out.lowPowerNumFramesBurst);
    r.readU8(out.lowPowerNumFramesDiscard);
    // The reader is spent after a failure, so one check covers every
    // member read above.
    if (!r.ok() || !readMiscControls(r, out)) return false;
    m = std::move(out);
    return true;
}

// Must write the same members in the same order and widths as readCameraControl reads them,
// including the nested headers. A change to one function needs the same change in the other.
void writeCameraControl(NopWriter& w, const ControlMessage& m)
{
    w.writeStructure(kCameraControlMembers);
    w.writeU64(m.cmdMask);
    // Enumerations travel as one byte, the counterpart of readEnum.
    w.writeU8(static_cast<std::uint8_t>(m.autoFocusMode));
    w.writeU8(m.lensPosition);
    w.writeF32(m.lensPositionRaw);
    w.writeU8(m.lensPosAutoInfinity);
    w.writeU8(m.lensPosAutoMacro);
    w.writeStructure(kExpManualMembers);
    w.writeU32(m.expManual.exposureTimeUs);
    w.writeU32(m.expManual.sensitivityIso);
    w.writeU32(m.expManual.frameDurationUs);
    writeRegion(w, m.aeRegion);
    writeRegion(w, m.afRegion);
    w.writeU8(static_cast<std::uint8_t>(m.awbMode));
    w.writeU8(m.sceneMode);
    w.writeU8(m.antiBandingMode);
    w.writeBool(m.aeLockMode);
    w.writeBool(m.awbLockMode);
    w.writeU8(m.captureIntent);
    w.writeU8(m.controlMode);
    w.writeU8(m.effectMode);
    w.writeU8(m.frameSyncMode);
    w.writeStructure(kStrobeConfigMembers);
    w.writeU8(m.strobeConfig.enable);
    w.writeU8(m.strobeConfig.activeLevel);
    w.writeI8(m.strobeConfig.gpioNumber);
    w.writeStructure(kStrobeTimingsMembers);
    w.writeI32(m.strobeTimings.exposureBeginOffsetUs);
    w.writeI32(m.strobeTimings.exposureEndOffsetUs);
    w.writeU32(m.strobeTimings.durationUs);
    w.writeU32(m.aeMaxExposureTimeUs);
    w.writeI8(m.expCompensation);
    w.writeI8(m.brightness);
    w.writeI8(m.contrast);
    w.writeI8(m.saturation);
    w.writeU8(m.sharpness);
    w.writeU8(m.lumaDenoise);
    w.writeU8(m.chromaDenoise);
    w.writeU16(m.wbColorTemp);
    w.writeU8(m.lowPowerNumFramesBurst);
    w.writeU8(m.lowPowerNumFramesDiscard);
    // Written even when the list is empty: the array is the 32nd member, and the reader takes a
    // count of 0 as no controls.
    w.writeArray(m.miscControls.size());
    for (const auto& [key, value] : m.miscControls) {
        w.writeArray(kPairElements);
        w.writeString(key);
        w.writeString(value);
    }
}

}  // namespace lirra::usbemu::firmware

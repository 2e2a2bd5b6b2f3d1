// The nodes' properties records (see NodeProperties.hpp).
#include "NodeProperties.hpp"

#include "CameraControlRecord.hpp"
#include "NopReader.hpp"
#include "NopWriter.hpp"

namespace lirra::usbemu::firmware {
namespace {

// Converts node properties between byte vectors and structs, one reader and one writer per record.
// A record carries a member count but no member names, so position alone decides which field a
// value lands in. Reader and writer share the count constant and must list the fields in the same
// order; a new member means changing both functions and the count together.
constexpr std::uint64_t kColorCameraMembers = 26;
constexpr std::uint64_t kIspScaleMembers = 4;
constexpr std::uint64_t kXLinkOutMembers = 3;
constexpr std::uint64_t kXLinkInMembers = 3;
constexpr std::uint64_t kVideoEncoderMembers = 11;

}  // namespace

std::optional<ColorCameraProperties> readColorCameraProperties(const std::vector<std::uint8_t>& bytes)
{
    NopReader r(bytes.data(), bytes.size());
    ColorCameraProperties p;
    r.expectStructure(kColorCameraMembers);
    // The control record is nested and counts as one of the 26 members, however many values it
    // holds itself.
    readCameraControl(r, p.initialControl);
    r.readI32(p.boardSocket);
    r.readString(p.cameraName);
    r.readI32(p.imageOrientation);
    r.readI32(p.colorOrder);
    r.readBool(p.interleaved);
    r.readBool(p.fp16);
    // Preview is height first, while video and still are width first. Both values have the same
    // type, so a swap would decode without an error and only exchange the sizes.
    r.readU32(p.previewHeight);
    r.readU32(p.previewWidth);
    r.readI32(p.videoWidth);
    r.readI32(p.videoHeight);
    r.readI32(p.stillWidth);
    r.readI32(p.stillHeight);
    r.readI32(p.resolution);
    r.readF32(p.fps);
    r.readI32(p.isp3aFps);
    r.readF32(p.sensorCropX);
    r.readF32(p.sensorCropY);
    r.readBool(p.previewKeepAspectRatio);
    // The scale is a structure of its own with its own count. Its four numbers add one member to
    // the outer 26, not four.
    r.expectStructure(kIspScaleMembers);
    r.readI32(p.ispScale.horizNumerator);
    r.readI32(p.ispScale.horizDenominator);
    r.readI32(p.ispScale.vertNumerator);
    r.readI32(p.ispScale.vertDenominator);
    r.readI32(p.numFramesPoolRaw);
    r.readI32(p.numFramesPoolIsp);
    r.readI32(p.numFramesPoolVideo);
    r.readI32(p.numFramesPoolPreview);
    r.readI32(p.numFramesPoolStill);
    // The last member may be empty, meaning no choice was made, which differs from an explicit
    // false. The local bool is copied into the optional only after a successful read.
    bool packed = false;
    if (r.takeEmpty())
        p.rawPacked.reset();
    else if (r.readBool(packed))
        p.rawPacked = packed;
    // A failed read spends the reader, so one check covers them all.
    if (!r.ok()) return std::nullopt;
    return p;
}

std::optional<XLinkOutProperties> readXLinkOutProperties(const std::vector<std::uint8_t>& bytes)
{
    NopReader r(bytes.data(), bytes.size());
    XLinkOutProperties p;
    r.expectStructure(kXLinkOutMembers);
    r.readF32(p.maxFpsLimit);
    r.readString(p.streamName);
    r.readBool(p.metadataOnly);
    if (!r.ok()) return std::nullopt;
    return p;
}

std::optional<XLinkInProperties> readXLinkInProperties(const std::vector<std::uint8_t>& bytes)
{
    NopReader r(bytes.data(), bytes.size());
    XLinkInProperties p;
    // Here the name comes first, whereas the output stream's record starts with its frame rate
    // limit.
    r.expectStructure(kXLinkInMembers);
    r.readString(p.streamName);
    r.readU32(p.maxDataSize);
    r.readU32(p.numFrames);
    if (!r.ok()) return std::nullopt;
    return p;
}

std::vector<std::uint8_t> writeColorCameraProperties(const ColorCameraProperties& p)
{
    NopWriter w;
    w.writeStructure(kColorCameraMembers);
    writeCameraControl(w, p.initialControl);
    w.writeI32(p.boardSocket);
    w.writeString(p.cameraName);
    w.writeI32(p.imageOrientation);
    w.writeI32(p.colorOrder);
    w.writeBool(p.interleaved);
    w.writeBool(p.fp16);
    w.writeU32(p.previewHeight);
    w.writeU32(p.previewWidth);
    w.writeI32(p.videoWidth);
    w.writeI32(p.videoHeight);
    w.writeI32(p.stillWidth);
    w.writeI32(p.stillHeight);
    w.writeI32(p.resolution);
    w.writeF32(p.fps);
    w.writeI32(p.isp3aFps);
    w.writeF32(p.sensorCropX);
    w.writeF32(p.sensorCropY);
    w.writeBool(p.previewKeepAspectRatio);
    w.writeStructure(kIspScaleMembers);
    w.writeI32(p.ispScale.horizNumerator);
    w.writeI32(p.ispScale.horizDenominator);
    w.writeI32(p.ispScale.vertNumerator);
    w.writeI32(p.ispScale.vertDenominator);
    w.writeI32(p.numFramesPoolRaw);
    w.writeI32(p.numFramesPoolIsp);
    w.writeI32(p.numFramesPoolVideo);
    w.writeI32(p.numFramesPoolPreview);
    w.writeI32(p.numFramesPoolStill);
    // An unset optional still writes an empty value, because leaving it out would give 25 members
    // after a declared count of 26.
    if (p.rawPacked)
        w.writeBool(*p.rawPacked);
    else
        w.writeEmpty();
    return w.take();
}

std::vector<std::uint8_t> writeXLinkOutProperties(const XLinkOutProperties& p)
{
    NopWriter w;
    w.writeStructure(kXLinkOutMembers);
    w.writeF32(p.maxFpsLimit);
    w.writeString(p.streamName);
    w.writeBool(p.metadataOnly);
    return w.take();
}

std::vector<std::uint8_t> writeXLinkInProperties(const XLinkInProperties& p)
{
    NopWriter w;
    w.writeStructure(kXLinkInMembers);
    w.writeString(p.streamName);
    // The default of 5242880 does not fit in 16 bits, so it takes the U32 prefix and four bytes,
    // while the default frame count of 8 is a single byte.
    w.writeU32(p.maxDataSize);
    w.writeU32(p.numFrames);
    return w.take();
}

// Numbers are returned as read, with no range check here, so profile and rateControlMode stay
// plain integers that may match no known mode.
std::optional<VideoEncoderProperties> readVideoEncoderProperties(const std::vector<std::uint8_t>& bytes)
{
    NopReader r(bytes.data(), bytes.size());
    VideoEncoderProperties p;
    r.expectStructure(kVideoEncoderMembers);
    r.readI32(p.bitrate);
    r.readI32(p.keyframeFrequency);
    r.readI32(p.maxBitrate);
    r.readI32(p.numBFrames);
    r.readU32(p.numFramesPool);
    r.readI32(p.outputFrameSize);
    r.readI32(p.profile);
    r.readI32(p.quality);
    r.readBool(p.lossless);
    r.readI32(p.rateControlMode);
    r.readF32(p.frameRate);
    if (!r.ok()) return std::nullopt;
    return p;
}

std::vector<std::uint8_t> writeVideoEncoderProperties(const VideoEncoderProperties& p)
{
    NopWriter w;
    w.writeStructure(kVideoEncoderMembers);
    w.writeI32(p.bitrate);
    w.writeI32(p.keyframeFrequency);
    w.writeI32(p.maxBitrate);
    w.writeI32(p.numBFrames);
    // The one unsigned integer in this record. The choice of call matters because the families use
    // different prefixes: 200 is written as U8 here, but as a signed value it would need I16.
    w.writeU32(p.numFramesPool);
    w.writeI32(p.outputFrameSize);
    w.writeI32(p.profile);
    w.writeI32(p.quality);
    w.writeBool(p.lossless);
    w.writeI32(p.rateControlMode);
    w.writeF32(p.frameRate);
    return w.take();
}

}  // namespace lirra::usbemu::firmware

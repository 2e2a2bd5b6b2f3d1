// Messages on the camera's data streams (see StreamMessage.hpp).
#include "StreamMessage.hpp"

#include "CameraControlRecord.hpp"
#include "NopReader.hpp"
#include "NopWriter.hpp"

#include <algorithm>

namespace lirra::usbemu::firmware {
namespace {

// Layout, settings, category, instance number, sequence number and two timestamps. The reader
// demands an exact count, so a member added to the writers needs this number and
// decodeImageMetadata changed with it.
constexpr std::uint64_t kImageMembers = 7;
constexpr std::uint64_t kLayoutMembers = 8;  // type, size, stride, bytes per pixel, planes
// Four integers and the raw lens position as a float.
constexpr std::uint64_t kSettingsMembers = 5;
constexpr std::uint64_t kTimestampMembers = 2;

// Builds the value byte by byte, so neither the alignment of `at` nor the machine's byte order
// matters: 2c 01 00 00 gives 300. The caller must ensure that four bytes are there.
std::int32_t le32(const std::uint8_t* at)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return static_cast<std::int32_t>(v);
}

// The inverse of le32. Going through unsigned keeps the bit pattern of negative values, so -1
// becomes four ff bytes.
void putLe32(std::vector<std::uint8_t>& out, std::int32_t value)
{
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void writeTimestamp(NopWriter& w, std::int64_t sec, std::int64_t nsec, NopWidth width = NopWidth::Full)
{
    w.writeStructure(kTimestampMembers);
    w.writeI64(sec, width);
    w.writeI64(nsec, width);
}

// Stops at the first failure, so `sec` may be set while `nsec` is not; use the pair only when this
// returns true.
bool readTimestamp(NopReader& r, std::int64_t& sec, std::int64_t& nsec)
{
    return r.expectStructure(kTimestampMembers) && r.readI64(sec) && r.readI64(nsec);
}

}  // namespace

// Works from the end of the packet, which is laid out as payload, metadata, datatype, metadata
// size and marker.
std::optional<MessageView> parseMessage(const std::uint8_t* data, std::size_t size)
{
    // Must come first: with a shorter packet the offsets below would point before `data`.
    if (data == nullptr || size < kTrailerSize) return std::nullopt;
    const std::uint8_t* marker = data + size - kMessageMarker.size();
    if (!std::equal(kMessageMarker.begin(), kMessageMarker.end(), marker)) return std::nullopt;
    const std::int32_t metadataSize = le32(data + size - kMessageMarker.size() - 4);
    const std::size_t body = size - kTrailerSize;
    // The size comes from the packet itself, and a negative or too large one would place the
    // metadata outside the body.
    if (metadataSize < 0 || static_cast<std::size_t>(metadataSize) > body) return std::nullopt;
    const auto meta = static_cast<std::size_t>(metadataSize);
    // What the metadata leaves of the body is payload: a body of 110 bytes with 10 of metadata
    // gives 100 bytes at `data` and the metadata at data + 100.
    return MessageView{le32(data + size - kTrailerSize), data, body - meta, data + body - meta, meta};
}

// `packet` already holds the payload, which may be empty. `metadata` must be a different vector,
// since inserting a vector's own range into itself is undefined. The order of the appends has to
// match the offsets parseMessage reads from.
void appendTrailer(std::vector<std::uint8_t>& packet, const std::vector<std::uint8_t>& metadata, std::int32_t datatype)
{
    packet.insert(packet.end(), metadata.begin(), metadata.end());
    putLe32(packet, datatype);
    putLe32(packet, static_cast<std::int32_t>(metadata.size()));
    packet.insert(packet.end(), kMessageMarker.begin(), kMessageMarker.end());
}

// Writes each integer at full width, so the record has the same length whatever the values are.
// The order of the writes is the format; decodeImageMetadata reads in the same order.
std::vector<std::uint8_t> imageMetadata(const ImageRecord& record)
{
    constexpr auto full = NopWidth::Full;
    // Multiplied in 64 bits, then cut to the field's 32. For 1920 by 1080 it is 2073600, the
    // offset just past the luma plane.
    const auto planeSize = static_cast<std::uint32_t>(std::uint64_t{record.width} * record.height);
    NopWriter w;
    w.writeStructure(kImageMembers);
    w.writeStructure(kLayoutMembers);
    w.writeI32(kImageTypeNv12, full);
    w.writeU32(record.width, full);
    w.writeU32(record.height, full);
    w.writeU32(record.width, full);  // stride
    w.writeU32(1, full);             // bytes per pixel
    w.writeU32(0, full);             // luma plane
    w.writeU32(planeSize, full);     // chroma, interleaved
    w.writeU32(planeSize, full);     // a third plane NV12 has not
    w.writeStructure(kSettingsMembers);
    w.writeI32(record.settings.exposureUs, full);
    w.writeI32(record.settings.iso, full);
    w.writeI32(record.settings.lensPosition, full);
    w.writeI32(record.settings.colorTemperatureK, full);
    w.writeF32(record.settings.lensPositionRaw);
    w.writeU32(record.category, full);
    w.writeU32(record.instanceNum, full);
    w.writeI64(record.sequenceNum, full);
    writeTimestamp(w, record.tsSec, record.tsNsec);
    writeTimestamp(w, record.tsDeviceSec, record.tsDeviceNsec);
    return w.take();
}

// Has the same members in the same order as imageMetadata but in their smallest forms, so the
// length varies with the values. One decoder serves both, because the reader takes any width up to
// the field's own.
std::vector<std::uint8_t> bitstreamMetadata(const ImageRecord& record)
{
    NopWriter w;
    w.writeStructure(kImageMembers);
    w.writeStructure(kLayoutMembers);
    w.writeI32(kImageTypeBitstream);
    w.writeU32(record.width);
    w.writeU32(record.height);
    w.writeU32(record.width);  // stride
    w.writeU32(1);             // bytes per pixel
    w.writeU32(0);             // no planes: the payload is the file
    w.writeU32(0);
    w.writeU32(0);
    w.writeStructure(kSettingsMembers);
    w.writeI32(record.settings.exposureUs);
    w.writeI32(record.settings.iso);
    w.writeI32(record.settings.lensPosition);
    w.writeI32(record.settings.colorTemperatureK);
    w.writeF32(record.settings.lensPositionRaw);
    w.writeU32(record.category);
    w.writeU32(record.instanceNum);
    w.writeI64(record.sequenceNum);
    writeTimestamp(w, record.tsSec, record.tsNsec, NopWidth::Smallest);
    writeTimestamp(w, record.tsDeviceSec, record.tsDeviceNsec, NopWidth::Smallest);
    return w.take();
}

// Null metadata counts as empty and gives nullopt. The image type is returned without being
// checked, and bytes after the last timestamp are not looked at.
std::optional<ImageMetadata> decodeImageMetadata(const std::uint8_t* metadata, std::size_t size)
{
    NopReader r(metadata, size);
    ImageMetadata m;
    ImageRecord& record = m.record;
    lirra::camera::FrameSettings& cam = record.settings;
    // The results of the single reads can be ignored because a failure makes all later reads fail
    // too, and the partly filled `m` never leaves this function.
    r.expectStructure(kImageMembers);
    r.expectStructure(kLayoutMembers);
    r.readI32(m.type);
    r.readU32(record.width);
    r.readU32(record.height);
    r.readU32(m.stride);
    r.readU32(m.bytesPerPixel);
    r.readU32(m.p1Offset);
    r.readU32(m.p2Offset);
    r.readU32(m.p3Offset);
    r.expectStructure(kSettingsMembers);
    r.readI32(cam.exposureUs);
    r.readI32(cam.iso);
    r.readI32(cam.lensPosition);
    r.readI32(cam.colorTemperatureK);
    r.readF32(cam.lensPositionRaw);
    r.readU32(record.category);
    r.readU32(record.instanceNum);
    r.readI64(record.sequenceNum);
    readTimestamp(r, record.tsSec, record.tsNsec);
    readTimestamp(r, record.tsDeviceSec, record.tsDeviceNsec);
    // A failed read spends the reader, so one check covers them all.
    if (!r.ok()) return std::nullopt;
    return m;
}

// Fills a local message, so a record that fails halfway yields nullopt and not a half-read
// message.
std::optional<lirra::camera::ControlMessage> decodeCameraControl(const std::uint8_t* metadata, std::size_t size)
{
    NopReader r(metadata, size);
    lirra::camera::ControlMessage message;
    if (!readCameraControl(r, message)) return std::nullopt;
    return message;
}

// Returns the bare record; appendTrailer is what adds datatype, size and marker.
std::vector<std::uint8_t> encodeCameraControl(const lirra::camera::ControlMessage& message)
{
    NopWriter w;
    writeCameraControl(w, message);
    return w.take();
}

}  // namespace lirra::usbemu::firmware

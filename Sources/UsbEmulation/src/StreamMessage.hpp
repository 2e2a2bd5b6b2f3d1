// One message on a data stream between the host and the booted camera, as
// one XLink packet: [payload][metadata][datatype i32 LE][metadata size i32
// LE][16-byte marker]. The metadata is the message's record (Libnop.hpp):
// an image frame's description on the camera's output, a camera-control
// record on its control input. Pure: the booted firmware's stream handler
// and frame producer call these on their own threads.
#pragma once

#include <lirra/camera/ControlMessage.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace lirra::usbemu::firmware {

// The message kinds the camera sends and takes.
constexpr std::int32_t kDatatypeImgFrame = 1, kDatatypeCameraControl = 5;

// What ends every message.
constexpr std::array<std::uint8_t, 16> kMessageMarker = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89,
                                                         0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
// datatype + metadata size + marker.
constexpr std::size_t kTrailerSize = 4 + 4 + kMessageMarker.size();

// The parts of one message, pointing into the packet it was parsed from.
struct MessageView {
    std::int32_t datatype;
    const std::uint8_t* payload;
    std::size_t payloadSize;
    const std::uint8_t* metadata;
    std::size_t metadataSize;
};

// nullopt when the packet is shorter than the trailer, its marker is not
// the marker, or its metadata size is negative or larger than what
// precedes the trailer.
std::optional<MessageView> parseMessage(const std::uint8_t* data, std::size_t size);

// Appends metadata, datatype, metadata size and marker after whatever
// payload `packet` already holds.
void appendTrailer(std::vector<std::uint8_t>& packet, const std::vector<std::uint8_t>& metadata, std::int32_t datatype);

// One frame's description. Raw frames are NV12, packed: stride = width, the
// interleaved chroma right after the luma; encoded ones a JPEG file.
struct ImageRecord {
    std::uint32_t width = 0, height = 0;
    lirra::camera::FrameSettings settings;
    std::uint32_t category = 0, instanceNum = 0;
    std::int64_t sequenceNum = 0;
    std::int64_t tsSec = 0, tsNsec = 0, tsDeviceSec = 0, tsDeviceNsec = 0;
};

constexpr std::int32_t kImageTypeNv12 = 22;
constexpr std::int32_t kImageTypeBitstream = 24;
constexpr std::size_t kImageMetadataSize = 130;

// The frame record with every number in its full-width form, so that it is
// always kImageMetadataSize bytes: type NV12, stride = width, 1 byte per
// pixel, planes at 0, w·h and w·h.
std::vector<std::uint8_t> imageMetadata(const ImageRecord& record);

// The record of an encoded frame, whose payload is the whole JPEG file: type
// BITSTREAM, the picture's size, stride = width, 1 byte per pixel, plane
// offsets 0, in the smallest forms, as the host's setters leave such a
// frame (what the real encoder puts in the layout fields is not known; the
// host reads only the type and the size).
std::vector<std::uint8_t> bitstreamMetadata(const ImageRecord& record);
// A frame record read back (any form the host's reader takes), with the
// plane layout it describes.
struct ImageMetadata {
    ImageRecord record;
    std::int32_t type = 0;
    std::uint32_t stride = 0, bytesPerPixel = 0, p1Offset = 0, p2Offset = 0, p3Offset = 0;
};
std::optional<ImageMetadata> decodeImageMetadata(const std::uint8_t* metadata, std::size_t size);

// The camera-control record of a control message's metadata; nullopt when
// it is not one (wrong member count, wrong families, truncated). Bytes
// after the record are not looked at, as the host's reader does not.
std::optional<lirra::camera::ControlMessage> decodeCameraControl(const std::uint8_t* metadata, std::size_t size);
// The record as the host writes it (smallest forms).
std::vector<std::uint8_t> encodeCameraControl(const lirra::camera::ControlMessage& message);

}  // namespace lirra::usbemu::firmware

// Messages on the booted camera's data streams, against packets the real
// host library wrote: the trailer and marker, the frame record (the host's
// compact form read back, the camera's fixed-width form laid out as the
// host's reader expects) and the camera-control record, decoded field by
// field and written back byte for byte.
#include "HexBytes.hpp"
#include "StreamMessage.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using lirra::camera::AutoFocusMode;
using lirra::camera::Command;
using lirra::camera::ControlMessage;
using lirra::test::hexBytes;
using lirra::test::hexString;
using namespace lirra::usbemu::firmware;

// The 16 bytes that close each well-formed packet, kept as hex text so that the tests can join it
// to other text before converting. It has no leading space, so whatever comes before it must end
// with one.
const char* const kMarker = "ab cd ef 01 23 45 67 89 12 34 56 78 9a bc de f0";

// Control records the host library wrote (63, 78, 79 and 102 bytes): the
// default control, setManualExposure(20000, 800) + setManualFocus(140) +
// setManualWhiteBalance(5600), the region/compensation/focus one, and one
// with negative values, a raw lens position, a lock and two misc pairs.
const char* const kDefaultControl =
    "b9 20 00 03 00 88 00 00 00 00 00 00 b9 03 00 00 00 b9 05 00 00 00 00 00 b9 05 00 00 00 00 00 00 00 00 00 00 00"
    " 00 00 00 b9 03 00 00 00 b9 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ba 00";
const char* const kManualControl =
    "b9 20 83 50 00 00 00 00 00 02 00 03 80 8c 88 00 00 00 00 00 00 b9 03 81 20 4e 81 20 03 00 b9 05 00 00 00 00 00"
    " b9 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 b9 03 00 00 00 b9 03 00 00 00 00 00 00 00 00 00 00 00 81 e0 15"
    " 00 00 ba 00";
const char* const kRegionsControl =
    "b9 20 83 20 08 00 04 00 60 00 00 01 00 88 00 00 00 00 00 00 b9 03 00 00 00 b9 05 0a 14 81 2c 01 81 90 01 01 b9"
    " 05 81 e8 03 81 d0 07 1e 28 01 00 00 00 00 00 00 00 00 00 b9 03 00 00 00 b9 03 00 00 00 00 fd 00 00 00 00 00 00"
    " 00 00 00 ba 00";
const char* const kMiscControl =
    "b9 20 83 00 00 00 00 00 00 80 00 03 00 88 00 00 80 3e 00 00 b9 03 00 00 00 b9 05 00 00 00 00 00 b9 05 00 00 00"
    " 00 00 00 00 00 00 01 00 00 00 00 b9 03 00 00 84 9c b9 03 86 90 ee fe ff 00 00 82 70 11 01 00 00 f6 00 00 00 00"
    " 00 00 00 00 ba 02 ba 02 bd 01 61 bd 01 62 ba 02 bd 03 6b 65 79 bd 05 76 61 6c 75 65";

// The record stands in front of a trailer made of the type, the metadata size and the marker. With
// nothing ahead of the record, the payload size has to come out as 0.
TEST(StreamMessage, ParsesTheHostsControlPacket) {
    // The default control as the host sends it: no payload, type 5, 63.
    const auto packet = hexBytes(std::string(kDefaultControl) + " 05 00 00 00 3f 00 00 00 " + kMarker);
    // 63 bytes of record, 4 of type, 4 of size and 16 of marker make 87. A slip in the joined text
    // stops the test here instead of showing up as a parser failure.
    ASSERT_EQ(packet.size(), 87u);
    const auto view = parseMessage(packet.data(), packet.size());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->datatype, kDatatypeCameraControl);
    EXPECT_EQ(view->payloadSize, 0u);
    // The view points into the packet and copies nothing, so the packet must outlive it and must
    // not be resized while the view is in use.
    EXPECT_EQ(view->metadata, packet.data());
    EXPECT_EQ(view->metadataSize, 63u);
}

// The trailer is 24 bytes, and the parser finds everything from the packet's end. The marker must
// match, the size must not be negative, and it must not exceed the bytes ahead of the trailer.
TEST(StreamMessage, RefusesPacketsWhoseTrailerDoesNotHold) {
    // Type 1 with a metadata size of 2. Three bytes ahead of it leave one byte of payload, two
    // leave none, and one is too few, so that packet is refused.
    const std::string trailer = " 01 00 00 00 02 00 00 00 ";
    // In the row with a damaged marker, substr(0, 44) keeps 15 of its 16 bytes, since 15 two-digit
    // bytes and the 14 spaces between them take 44 characters. The last byte is then replaced.
    const std::pair<std::string, bool> cases[] = {
        {"aa bb cc" + trailer + kMarker, true},
        {"bb cc" + trailer + kMarker, true},                                   // metadata only
        {"01 00 00 00 00 00 00 00 " + std::string(kMarker), true},             // the bare trailer
        {"cc" + trailer + std::string(kMarker).substr(0, 44) + " f1", false},  // marker's last byte
        {"aa" + trailer + kMarker, false},  // metadata longer than what precedes the trailer
        {"aa bb 01 00 00 00 ff ff ff ff " + std::string(kMarker), false},  // negative size
        {"00 00 00 00 " + std::string(kMarker), false},                    // shorter than the trailer
        {"", false},
    };
    for (const auto& [text, parses] : cases) {
        const auto packet = hexBytes(text);
        EXPECT_EQ(parseMessage(packet.data(), packet.size()).has_value(), parses) << text;
    }
    // A null pointer is refused even with a size that would hold a trailer, so the size alone
    // never leads to a read.
    EXPECT_FALSE(parseMessage(nullptr, 100));
}

// The payload size is not written anywhere. The parser derives it from the total: 3 + 2 + 24 is 29
// bytes, and 29 − 24 − 2 leaves 3. Metadata of the wrong length would therefore shift the
// payload's end as well.
TEST(StreamMessage, TrailerFollowsThePayload) {
    std::vector<std::uint8_t> packet = hexBytes("10 11 12");
    appendTrailer(packet, hexBytes("b9 00"), kDatatypeImgFrame);
    EXPECT_EQ(hexString(packet), std::string("10 11 12 b9 00 01 00 00 00 02 00 00 00 ") + kMarker);
    const auto view = parseMessage(packet.data(), packet.size());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->datatype, kDatatypeImgFrame);
    EXPECT_EQ(view->payload, packet.data());
    EXPECT_EQ(view->payloadSize, 3u);
    EXPECT_EQ(view->metadata, packet.data() + 3);
    EXPECT_EQ(view->metadataSize, 2u);
}

// Assembles a little-endian number of up to 8 bytes: 2c 01 gives 0x2c + 1 × 256 = 300. The access
// through at() throws past the end, so a short record fails the test instead of reading foreign
// memory. Negative values come out as their unsigned two's-complement pattern.
std::uint64_t little(const std::vector<std::uint8_t>& bytes, std::size_t at, int size) {
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i)
        v |= static_cast<std::uint64_t>(bytes.at(at + static_cast<std::size_t>(i))) << (8 * i);
    return v;
}

TEST(StreamMessage, FixedWidthFrameRecordHasTheHostsLayout) {
    ImageRecord record;
    record.width = 4;
    record.height = 2;
    // The order here is not the order in the record. The raw lens position precedes the colour
    // temperature in this struct, but the record has 6500 at offset 61 and the raw position after
    // it at 66.
    record.settings = {33333, 100, 127, 0.25f, 6500};
    record.category = 3;
    record.instanceNum = 1;
    record.sequenceNum = 7;
    record.tsSec = 5000;
    record.tsNsec = 123456789;
    // Negative seconds check that the sign survives the full 8 bytes. The table below expects the
    // same value cast to unsigned.
    record.tsDeviceSec = -2;
    record.tsDeviceNsec = 999999999;
    const auto bytes = imageMetadata(record);
    // The table below indexes the bytes directly, so a record of the wrong size must stop the test
    // here.
    ASSERT_EQ(bytes.size(), kImageMetadataSize);

    float raw = 0;
    // The prefix is at 66, so the float's four bytes begin at 67. They are compared once as a
    // number here and once more as raw bits in the table.
    const auto rawBits = static_cast<std::uint32_t>(little(bytes, 67, 4));
    std::memcpy(&raw, &rawBits, sizeof raw);
    EXPECT_EQ(raw, 0.25f);
    // {offset, prefix, payload bytes, value}
    const struct {
        std::size_t at;
        std::uint8_t prefix;
        int size;
        std::uint64_t value;
    } fields[] = {
        {0, 0xb9, 1, 7},           {2, 0xb9, 1, 8},    {4, 0x86, 4, 22},
        {9, 0x82, 4, 4},           {14, 0x82, 4, 2},   {19, 0x82, 4, 4},
        {24, 0x82, 4, 1},          {29, 0x82, 4, 0},   {34, 0x82, 4, 8},
        {39, 0x82, 4, 8},          {44, 0xb9, 1, 5},   {46, 0x86, 4, 33333},
        {51, 0x86, 4, 100},        {56, 0x86, 4, 127}, {61, 0x86, 4, 6500},
        {66, 0x88, 4, rawBits},    {71, 0x82, 4, 3},   {76, 0x82, 4, 1},
        {81, 0x87, 8, 7},          {90, 0xb9, 1, 2},   {92, 0x87, 8, 5000},
        {101, 0x87, 8, 123456789}, {110, 0xb9, 1, 2},  {112, 0x87, 8, static_cast<std::uint64_t>(-2)},
        {121, 0x87, 8, 999999999},
    };
    for (const auto& f : fields) {
        EXPECT_EQ(bytes[f.at], f.prefix) << "at " << f.at;
        // The value starts one byte after the prefix that the line above checks.
        EXPECT_EQ(little(bytes, f.at + 1, f.size), f.value) << "at " << f.at;
    }

    // The fixed-width form must also be readable by the decoder that takes the host's compact
    // form.
    const auto back = decodeImageMetadata(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, kImageTypeNv12);
    EXPECT_EQ(back->record.tsDeviceSec, -2);
    EXPECT_EQ(back->record.settings.lensPositionRaw, 0.25f);
    // Encoding the decoded record again and comparing all bytes also covers the fields that are
    // not checked one by one above.
    EXPECT_EQ(imageMetadata(back->record), bytes);
}

// Here the integers take as few bytes as their values allow, so the offsets of the fixed-width
// table do not apply. The decoder has to walk the record member by member.
TEST(StreamMessage, ReadsTheHostsCompactFrameRecord) {
    // 1920×1080 NV12, exposure 20000 µs, ISO 400, lens 130, 5600 K, raw
    // 0.5, sequence 42, ts 12345.6789 s, device ts 100 s + 5 ns.
    const auto bytes = hexBytes(
        "b9 07 b9 08 16 81 80 07 81 38 04 81 80 07 01 00 82 00 a4 1f 00 82 00 a4 1f 00 b9 05 85 20 4e 85 90 01 85 82"
        " 00 85 e0 15 88 00 00 00 3f 00 00 2a b9 02 85 39 30 86 20 31 77 28 b9 02 64 05");
    ASSERT_EQ(bytes.size(), 62u);
    const auto m = decodeImageMetadata(bytes.data(), bytes.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, kImageTypeNv12);
    EXPECT_EQ(m->record.width, 1920u);
    EXPECT_EQ(m->record.height, 1080u);
    EXPECT_EQ(m->stride, 1920u);
    EXPECT_EQ(m->bytesPerPixel, 1u);
    EXPECT_EQ(m->p1Offset, 0u);
    // The second plane starts right after the first, at 1920 × 1080 = 2073600. The third offset is
    // the same, because NV12 keeps both chroma components interleaved in one plane.
    EXPECT_EQ(m->p2Offset, 1920u * 1080u);
    EXPECT_EQ(m->p3Offset, 1920u * 1080u);
    EXPECT_EQ(m->record.settings.exposureUs, 20000);
    EXPECT_EQ(m->record.settings.iso, 400);
    EXPECT_EQ(m->record.settings.lensPosition, 130);
    EXPECT_EQ(m->record.settings.colorTemperatureK, 5600);
    EXPECT_EQ(m->record.settings.lensPositionRaw, 0.5f);
    EXPECT_EQ(m->record.sequenceNum, 42);
    EXPECT_EQ(m->record.tsSec, 12345);
    // The fraction is held in nanoseconds: 0.6789 s is 678900000, next to the whole 12345 seconds.
    EXPECT_EQ(m->record.tsNsec, 678900000);
    EXPECT_EQ(m->record.tsDeviceSec, 100);
    EXPECT_EQ(m->record.tsDeviceNsec, 5);
    // Lengths 0 to 61 must all be refused. No shorter part of the 62-byte record may pass as a
    // record with members left at their defaults.
    for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decodeImageMetadata(bytes.data(), n)) << "cut at " << n;
}

// A VideoEncoder's bitstream frame as the host library serialises it:
// 1920x1080, sequence 42, ts 12345.6789 s, device ts 100 s + 5 ns, an 8-byte
// stand-in JPEG as payload.
TEST(StreamMessage, EncodedFrameIsTheHostsBitstreamImage) {
    const auto expected = hexBytes(
        "ff d8 ff e0 00 02 ff d9 b9 07 b9 08 18 81 80 07 81 38 04 81 80 07 01 00 00 00 b9 05 00 00 00 00"
        " 88 00 00 00 00 00 00 2a b9 02 85 39 30 86 20 31 77 28 b9 02 64 05 01 00 00 00 2e 00 00 00"
        " ab cd ef 01 23 45 67 89 12 34 56 78 9a bc de f0");
    ImageRecord record;
    record.width = 1920;
    record.height = 1080;
    record.sequenceNum = 42;
    record.tsSec = 12345;
    record.tsNsec = 678900000;
    record.tsDeviceSec = 100;
    record.tsDeviceNsec = 5;
    std::vector<std::uint8_t> packet = hexBytes("ff d8 ff e0 00 02 ff d9");
    appendTrailer(packet, bitstreamMetadata(record), kDatatypeImgFrame);
    EXPECT_EQ(hexString(packet), hexString(expected));

    const auto message = parseMessage(packet.data(), packet.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payloadSize, 8u);
    const auto m = decodeImageMetadata(message->metadata, message->metadataSize);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, kImageTypeBitstream);
    EXPECT_EQ(m->record.width, 1920u);
    EXPECT_EQ(m->record.height, 1080u);
    EXPECT_EQ(m->record.sequenceNum, 42);
}

TEST(CameraControl, DecodesTheHostsRecords) {
    // The byte vector is a temporary that is gone after this statement, while the decoded message
    // is used below. The message therefore cannot hold pointers into its input.
    const auto plain = decodeCameraControl(hexBytes(kDefaultControl).data(), 63);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->cmdMask, 0u);
    EXPECT_EQ(plain->autoFocusMode, AutoFocusMode::ContinuousVideo);
    EXPECT_TRUE(plain->miscControls.empty());

    auto stopBytes = hexBytes(kDefaultControl);
    // Byte 2 holds the command mask, which is one byte long for values below 128. Setting it to
    // 0x04 sets bit 2 alone and leaves the record's length unchanged.
    stopBytes[2] = 0x04;  // setStopStreaming
    const auto stop = decodeCameraControl(stopBytes.data(), stopBytes.size());
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->cmdMask, 1u << 2);
    EXPECT_TRUE(stop->has(Command::StopStream));

    const auto manualBytes = hexBytes(kManualControl);
    const auto manual = decodeCameraControl(manualBytes.data(), manualBytes.size());
    ASSERT_TRUE(manual);
    // Three setters leave three bits. Bit 49 lies beyond 32 bits, so the constants are 64-bit and
    // a mask cut to 32 bits would fail here.
    EXPECT_EQ(manual->cmdMask, (1ull << 4) | (1ull << 6) | (1ull << 49));
    EXPECT_TRUE(manual->has(Command::AeManual) && manual->has(Command::MoveLens) && manual->has(Command::WbColorTemp));
    EXPECT_EQ(manual->expManual.exposureTimeUs, 20000u);
    EXPECT_EQ(manual->expManual.sensitivityIso, 800u);
    EXPECT_EQ(manual->lensPosition, 140);
    EXPECT_EQ(manual->wbColorTemp, 5600);

    const auto regionBytes = hexBytes(kRegionsControl);
    const auto regions = decodeCameraControl(regionBytes.data(), regionBytes.size());
    ASSERT_TRUE(regions);
    // Each command that the setters raised is checked by itself, and the printed number tells
    // which one is missing.
    for (const Command c :
         {Command::AfTrigger, Command::ExposureCompensation, Command::AfMode, Command::AeRegion, Command::AfRegion})
        EXPECT_TRUE(regions->has(c)) << int(c);
    EXPECT_EQ(regions->autoFocusMode, AutoFocusMode::Auto);
    EXPECT_EQ(regions->expCompensation, -3);
    const auto& ae = regions->aeRegion;
    const auto& af = regions->afRegion;
    // Collecting the members in a vector lets one comparison cover the region, and a failure
    // prints all five numbers side by side.
    EXPECT_EQ(std::vector<int>({ae.x, ae.y, ae.width, ae.height, int(ae.priority)}),
              std::vector<int>({10, 20, 300, 400, 1}));
    EXPECT_EQ(std::vector<int>({af.x, af.y, af.width, af.height, int(af.priority)}),
              std::vector<int>({1000, 2000, 30, 40, 1}));

    const auto miscBytes = hexBytes(kMiscControl);
    const auto misc = decodeCameraControl(miscBytes.data(), miscBytes.size());
    ASSERT_TRUE(misc);
    EXPECT_TRUE(misc->has(Command::MoveLensRaw));
    EXPECT_EQ(misc->lensPositionRaw, 0.25f);
    EXPECT_FALSE(misc->aeLockMode);
    EXPECT_TRUE(misc->awbLockMode) << "the second lock flag in the record's order";
    // Negative numbers of different sizes follow, from −10 to −70000, so the signed members are
    // tried in more than one encoded width.
    EXPECT_EQ(misc->strobeConfig.gpioNumber, -100);
    EXPECT_EQ(misc->strobeTimings.exposureBeginOffsetUs, -70000);
    EXPECT_EQ(misc->aeMaxExposureTimeUs, 70000u);
    EXPECT_EQ(misc->brightness, -10);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The pairs must keep the order they have in the record, as the comparison is by position.
    EXPECT_EQ(misc->miscControls, (Pairs{{"a", "b"}, {"key", "value"}}));
}

// Decoding and encoding must give back the host's exact bytes, so the encoder has to choose the
// same width for each value as the host did. The comparison uses hex text, which makes a mismatch
// readable.
TEST(CameraControl, WritesRecordsAsTheHostDoes) {
    for (const char* text : {kDefaultControl, kManualControl, kRegionsControl, kMiscControl}) {
        const auto bytes = hexBytes(text);
        const auto message = decodeCameraControl(bytes.data(), bytes.size());
        ASSERT_TRUE(message) << text;
        EXPECT_EQ(hexString(encodeCameraControl(*message)), hexString(bytes));
        // Each shorter length is refused as well, including a cut within the trailing list of
        // pairs.
        for (std::size_t n = 0; n < bytes.size(); ++n)
            EXPECT_FALSE(decodeCameraControl(bytes.data(), n)) << "cut at " << n;
    }
}

// Each row changes one byte of a valid record, so a refusal can be traced to that member. The same
// byte 0xff is accepted at 52, where the member is signed and reads −1, and refused at 55, where
// it is unsigned.
TEST(CameraControl, RefusesMembersOfTheWrongFamily) {
    // {offset in the default record, byte put there, still decodes}
    const struct {
        std::size_t at;
        std::uint8_t byte;
        bool decodes;
    } cases[] = {
        {1, 0x21, false},                     // 33 members
        {1, 0x1f, false},  {2, 0xc0, false},  // cmdMask, an unsigned member, as a negative fixint
        {5, 0x89, false},                     // lensPositionRaw as a double
        {34, 0x02, false},                    // aeLockMode neither false nor true
        {52, 0xff, true},                     // brightness, signed: −1
        {55, 0xff, false},                    // sharpness, unsigned
        {61, 0xbc, false},                    // miscControls as binary
        {62, 0x01, false},                    // a misc pair that is not there
        {13, 0x04, false},                    // expManual with four members
    };
    for (const auto& c : cases) {
        // The bytes are converted anew for each row, so the changes do not add up.
        auto bytes = hexBytes(kDefaultControl);
        bytes[c.at] = c.byte;
        EXPECT_EQ(decodeCameraControl(bytes.data(), bytes.size()).has_value(), c.decodes) << "at " << c.at;
    }
    // A misc pair of three strings.
    const auto triple = hexBytes(std::string(kDefaultControl).substr(0, 61 * 3) + "ba 01 ba 03 bd 00 bd 00 bd 00");
    EXPECT_FALSE(decodeCameraControl(triple.data(), triple.size()));
}

}  // namespace

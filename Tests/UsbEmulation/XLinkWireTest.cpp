// The device side of the XLink wire and the camera firmware, byte for byte
// against the layouts the real host uses: the 84-byte event header, the
// session's answers and its stream and release bookkeeping, the
// bootloader's requests, the ROM's MX-id answer.
#include "CameraFirmware.hpp"
#include "HostWire.hpp"
#include "XLinkWire.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace lirra::usbemu;
using namespace lirra::usbemu::testing;
using xlink::EventHeader;

// Encodes one header, checks each field at its byte offset, then decodes it again. The offsets are
// checked on the raw bytes because a round trip alone would also pass if encode and decode shared
// the same wrong layout.
TEST(XLinkWire, HeaderFieldsSitAtTheirOffsetsLittleEndian) {
    // Id and stream id have four different bytes each, so a swapped byte order or a field in the
    // wrong place shows up.
    EventHeader h = header(0x01020304, xlink::kCreateStreamReq, "__bootloader", 0xA1B2C3D4, 5 * 1024 * 1024);
    h.tnsec = 0x11;
    h.tsecLsb = 0x22;
    h.tsecMsb = 0x33;
    h.flags = xlink::kFlagAck | 1u << 8;
    const auto bytes = xlink::encode(h);
    // Fatal, because the offsets below index into the buffer.
    ASSERT_EQ(bytes.size(), 84u);
    EXPECT_EQ(le32(&bytes[0]), 0x01020304u);
    EXPECT_EQ(le32(&bytes[4]), 3u);
    // Reading stops at the first NUL, so this also shows that the name is terminated right after
    // its text. The field runs from offset 8 to 59.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[8])), "__bootloader");
    EXPECT_EQ(bytes[8 + 51], 0) << "the name is NUL-terminated within its 52 bytes";
    EXPECT_EQ(le32(&bytes[60]), 0x11u);
    EXPECT_EQ(le32(&bytes[64]), 0x22u);
    EXPECT_EQ(le32(&bytes[68]), 0x33u);
    EXPECT_EQ(le32(&bytes[72]), 0xA1B2C3D4u);
    EXPECT_EQ(le32(&bytes[76]), 5u * 1024 * 1024);
    // The acknowledge bit is 1 and the extra bit is 1 << 8, together 0x101: the flags travel as a
    // whole word, not just the low byte.
    EXPECT_EQ(le32(&bytes[80]), 0x101u);

    const EventHeader back = xlink::decode(bytes.data());
    EXPECT_EQ(back.id, h.id);
    EXPECT_EQ(back.type, h.type);
    EXPECT_EQ(back.streamName, h.streamName);
    EXPECT_EQ(back.streamId, h.streamId);
    EXPECT_EQ(back.size, h.size);
    EXPECT_EQ(back.flags, h.flags);
    EXPECT_EQ(back.tsecMsb, h.tsecMsb);
}

// Of 80 characters 51 survive, because the last of the field's 52 bytes is kept for the NUL.
TEST(XLinkWire, LongStreamNamesAreCutToFitTheField) {
    const auto bytes = xlink::encode(header(1, xlink::kWriteReq, std::string(80, 'x'), 1, 0));
    EXPECT_EQ(xlink::decode(bytes.data()).streamName, std::string(51, 'x'));
}

// Every request the session answers itself: response type = request + 8,
// the same id, ack set; a reset is passed on.
TEST(XLinkWire, SessionAnswersEachRequestWithItsAcknowledgedResponse) {
    struct Row {
        const char* what;
        std::int32_t type;
        std::uint32_t size;
        bool resets;
    } rows[] = {
        {"ping", xlink::kPingReq, 0, false},
        {"create stream", xlink::kCreateStreamReq, 64, false},
        {"close stream", xlink::kCloseStreamReq, 0, false},
        {"reset", xlink::kResetReq, 0, true},
    };
    // Each row gets a new firmware, so closing stream 7 is acknowledged here although it was never
    // created on that session.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        BootloaderFirmware firmware(false);
        // Id 41 and stream id 7 are the same in all rows; they are the values the answer has to
        // carry back.
        const auto bytes = xlink::encode(header(41, row.type, "__watchdog", 7, row.size));
        const FirmwareEvent event = firmware.hostWrote(bytes.data(), bytes.size());
        // The reset is reported to the caller and still answered: the checks below expect its
        // response like the others.
        EXPECT_EQ(event, row.resets ? FirmwareEvent::Reset : FirmwareEvent::None);
        const auto sent = deviceSends(firmware);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first.type, row.type + 8);
        EXPECT_EQ(sent[0].first.id, 41);
        EXPECT_EQ(sent[0].first.flags & xlink::kFlagAck, xlink::kFlagAck);
        EXPECT_EQ(sent[0].first.streamId, 7u);
        // The answer to a create request also repeats the name and the size the host asked for.
        if (row.type == xlink::kCreateStreamReq) {
            EXPECT_EQ(sent[0].first.streamName, "__watchdog");
            EXPECT_EQ(sent[0].first.size, 64u);
        }
    }
}

// A USB transfer can end anywhere, so the session has to collect bytes until the 84 of a header
// are there.
TEST(XLinkWire, AHeaderSplitAcrossTransfersIsAnsweredOnceComplete) {
    BootloaderFirmware firmware(false);
    const auto bytes = xlink::encode(header(3, xlink::kPingReq, "", 0, 0));
    firmware.hostWrote(bytes.data(), 50);
    // 50 of 84 bytes are not enough to act on, and nothing may be sent yet.
    EXPECT_EQ(firmware.pending(), 0u);
    firmware.hostWrote(bytes.data() + 50, bytes.size() - 50);
    EXPECT_EQ(deviceSends(firmware).size(), 1u);
    // Counted once, although the ping came in two transfers.
    EXPECT_EQ(firmware.session().pings(), 1);
}

// Opens the two streams the host opens on a bootloader.
BootloaderFirmware& connect(BootloaderFirmware& firmware) {
    // The stream ids fixed here, 1 for the watchdog and 2 for the bootloader, are the ones later
    // tests write to and look up.
    hostSends(firmware, header(1, xlink::kPingReq, "", 0, 0));
    hostSends(firmware, header(2, xlink::kCreateStreamReq, "__watchdog", 1, 64));
    hostSends(firmware, header(3, xlink::kCreateStreamReq, "__bootloader", 2, 5 * 1024 * 1024));
    // Takes the three answers out of the queue, so a test that counts events sees just those its
    // own requests cause.
    deviceSends(firmware);
    return firmware;
}

// A write costs the device two events: the response, then a release that tells the host its data
// has been consumed.
TEST(XLinkWire, HostWritesAreAcknowledgedAndReleasedAndWatchdogPacketsCounted) {
    BootloaderFirmware firmware(false);
    connect(firmware);
    for (int i = 0; i < 17; ++i)
        hostSends(firmware, header(10 + i, xlink::kWriteReq, "__watchdog", 1, 4), {0, 0, 0, 0});
    const auto sent = deviceSends(firmware);
    // 17 writes with two events each. Fatal, because the loop reads a pair at a time.
    ASSERT_EQ(sent.size(), 34u);
    for (std::size_t i = 0; i < sent.size(); i += 2) {
        EXPECT_EQ(sent[i].first.type, xlink::kWriteReq + 8);
        EXPECT_EQ(sent[i].first.flags & xlink::kFlagAck, xlink::kFlagAck);
        EXPECT_EQ(sent[i + 1].first.type, xlink::kReadRelReq);
        EXPECT_EQ(sent[i + 1].first.streamId, 1u);
        // The release carries the size of the payload it frees, here the 4 bytes of one packet.
        EXPECT_EQ(sent[i + 1].first.size, 4u);
    }
    // The payloads are all zero, which counts as a sign of life; a leading 1 would be a reset, as
    // tested further down.
    EXPECT_EQ(firmware.watchdogPackets(), 17);
    const auto& stream = firmware.session().streams().at(1);
    EXPECT_EQ(stream.hostWrites, 17u);
    // Releases keep up with the writes, so no payload is left outstanding on the stream.
    EXPECT_EQ(stream.released, 17u);
}

// A single nack and no release: there is no stream on which data could have been taken in.
TEST(XLinkWire, WriteOnAStreamNeverCreatedIsRefused) {
    BootloaderFirmware firmware(false);
    hostSends(firmware, header(5, xlink::kWriteReq, "nope", 9, 4), {3, 0, 0, 0});
    const auto sent = deviceSends(firmware);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first.flags & xlink::kFlagAck, 0u);
    EXPECT_EQ(sent[0].first.flags & xlink::kFlagNack, xlink::kFlagNack);
}

// On the watchdog stream the payload decides: four zero bytes keep the device running, a leading 1
// resets it.
TEST(XLinkWire, WatchdogResetPacketResetsTheDevice) {
    BootloaderFirmware firmware(false);
    connect(firmware);
    const auto bytes = xlink::encode(header(9, xlink::kWriteReq, "__watchdog", 1, 4));
    firmware.hostWrote(bytes.data(), bytes.size());
    const std::uint8_t reset[4] = {1, 0, 0, 0};
    // The event comes from the transfer that completes the write, so a caller has to look at the
    // result of each hostWrote, not just that of the header.
    EXPECT_EQ(firmware.hostWrote(reset, 4), FirmwareEvent::Reset);
}

// The bootloader's replies: acknowledged and released like any write, then
// the device's own WRITE_REQ with the response on "__bootloader".
// The device's own writes go out whole and bounded by the host's releases;
// a reset drops what had not started to go out, but finishes the event the
// host is in the middle of reading, so the host's reader ends on a whole
// event (the reset's answer follows it).
TEST(XLinkWire, DeviceWritesAreWholeEventsAndAResetDropsOnlyWhatHadNotStarted) {
    // The session is driven directly, without a firmware around it, so the test decides when data
    // is queued and how much of it the host takes.
    xlink::DeviceSession session(nullptr);
    const auto feed = [&session](const EventHeader& h) {
        const auto bytes = xlink::encode(h);
        return session.feed(bytes.data(), bytes.size());
    };
    feed(header(1, xlink::kCreateStreamReq, "video", 7, 64));
    // Clears the answer to the create request before counting starts.
    session.take(session.pending());
    EXPECT_FALSE(session.write("frames", {1, 2, 3})) << "a stream the host never opened";
    const std::vector<std::uint8_t> frame(3000, 0xAB);
    ASSERT_TRUE(session.write("video", frame));
    ASSERT_TRUE(session.write("video", frame));
    // Counted when the write is queued: nothing has been taken by the host at this point.
    EXPECT_EQ(session.unreleased("video"), 2u);
    feed(header(2, xlink::kReadRelReq, "video", 7, 3000));
    EXPECT_EQ(session.unreleased("video"), 1u);
    session.take(session.pending());  // the release's answer goes too

    // Two more frames go into an empty queue, one to be caught halfway and one that has not
    // started.
    ASSERT_TRUE(session.write("video", frame));
    ASSERT_TRUE(session.write("video", frame));
    // The header and 1000 of the frame's 3000 payload bytes, so the cut falls inside an event.
    std::vector<std::uint8_t> taken = session.take(xlink::kHeaderSize + 1000);  // the host is inside the first frame
    EXPECT_EQ(xlink::decode(taken.data()).streamId, 7u);
    EXPECT_EQ(feed(header(3, xlink::kResetReq, "", 0, 0)), xlink::HostAction::Reset);
    const std::vector<std::uint8_t> rest = session.take(session.pending());
    // 3000 - 1000 = 2000 bytes finish the first frame, and one header answers the reset. Had the
    // second frame been kept, its header and 3000 bytes would be here too.
    ASSERT_EQ(rest.size(), 2000 + xlink::kHeaderSize) << "the rest of the frame, then the reset's answer only";
    // The answer starts right where the frame's payload ends.
    const EventHeader answer = xlink::decode(&rest[2000]);
    EXPECT_EQ(answer.type, xlink::kResetReq + xlink::kResponseOffset);
    EXPECT_EQ(answer.flags & xlink::kFlagAck, xlink::kFlagAck);
}

// Sends each request on a new connection, checks the reply, then plays the host's release of it to
// see the stream's counters settle.
TEST(XLinkWire, BootloaderAnswersVersionCommitAndType) {
    struct Row {
        const char* what;
        std::uint32_t command;
        // The words the reply starts with. It may be longer: the commit answer has 68 bytes, 17
        // words, of which the first is compared.
        std::vector<std::uint32_t> leadingWords;
        std::size_t size;
    } rows[] = {
        {"GetBootloaderVersion", 3, {2, 0, 0, 28}, 16},
        {"GetBootloaderCommit", 12, {7}, 68},
        {"GetBootloaderType", 8, {3, 0}, 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        BootloaderFirmware firmware(false);
        connect(firmware);
        hostSends(firmware, header(20, xlink::kWriteReq, "__bootloader", 2, 4), xlink::words({row.command}));
        const auto sent = deviceSends(firmware);
        // The response to the write, the release of its payload, then the reply as a write of the
        // device's own. The reply comes last, so it is found at index 2.
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0].first.type, xlink::kWriteReq + 8);
        EXPECT_EQ(sent[1].first.type, xlink::kReadRelReq);
        const auto& [reply, payload] = sent[2];
        EXPECT_EQ(reply.type, xlink::kWriteReq);
        EXPECT_EQ(reply.streamName, "__bootloader");
        EXPECT_EQ(reply.streamId, 2u);
        // The size is checked in the header and on the payload, both fatally, before words are
        // read from it.
        ASSERT_EQ(reply.size, row.size);
        ASSERT_EQ(payload.size(), row.size);
        for (std::size_t i = 0; i < row.leadingWords.size(); ++i)
            EXPECT_EQ(xlink::wordAt(payload, i), row.leadingWords[i]) << "word " << i;
        // The host releases the reply; the device answers that too.
        hostSends(firmware, header(30, xlink::kReadRelReq, "__bootloader", 2, row.size));
        const auto answer = deviceSends(firmware);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].first.type, xlink::kReadRelReq + 8);
        // One release for one device write: the reply no longer counts as outstanding.
        EXPECT_EQ(firmware.session().streams().at(2).hostReleases, 1u);
        EXPECT_EQ(firmware.session().streams().at(2).deviceWrites, 1u);
    }
}

// The USB ROM boot request per the scenario's bootloader faults: obeyed
// (acknowledged, released, then the bootloader leaves), ignored
// (staysInBootloader: acknowledged, stays) or refused (romBootFails: nack).
TEST(XLinkWire, UsbRomBootRequestIsObeyedIgnoredOrRefused) {
    // Obeyed and ignored look the same on the wire, two events with an acknowledgement; they
    // differ in the event reported to the caller. A refusal is one event, since a refused write is
    // not released.
    struct Row {
        const char* what;
        bool ignores;
        bool refuses;
        FirmwareEvent event;
        std::size_t events;
        std::uint32_t flag;
    } rows[] = {
        {"obeys", false, false, FirmwareEvent::JumpToRomBoot, 2, xlink::kFlagAck},
        {"staysInBootloader", true, false, FirmwareEvent::None, 2, xlink::kFlagAck},
        {"romBootFails", false, true, FirmwareEvent::None, 1, xlink::kFlagNack},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        BootloaderFirmware firmware(row.ignores, row.refuses);
        connect(firmware);
        const auto bytes = xlink::encode(header(20, xlink::kWriteReq, "__bootloader", 2, 4));
        // The header alone decides nothing, as the command is in the payload that follows.
        EXPECT_EQ(firmware.hostWrote(bytes.data(), bytes.size()), FirmwareEvent::None);
        const auto command = xlink::words({kUsbRomBoot});
        EXPECT_EQ(firmware.hostWrote(command.data(), command.size()), row.event);
        const auto sent = deviceSends(firmware);
        ASSERT_EQ(sent.size(), row.events) << "no reply to the request";
        EXPECT_EQ(sent[0].first.type, xlink::kWriteReq + 8);
        // Masking with both flags checks that the expected one is set and the other is not.
        EXPECT_EQ(sent[0].first.flags & (xlink::kFlagAck | xlink::kFlagNack), row.flag);
    }
}

// Booting an image through the bootloader (BootMemory, 4), flashing and
// the rest are not emulated: refused with nack so the host fails at once.
TEST(XLinkWire, RequestsTheBootloaderDoesNotEmulateAreRefused) {
    for (const std::uint32_t command : {1u, 2u, 4u, 9u}) {
        SCOPED_TRACE(command);
        BootloaderFirmware firmware(false);
        connect(firmware);
        // Three words make 12 bytes, matching the size in the header, so it is the command that is
        // refused and not a short payload.
        hostSends(firmware, header(20, xlink::kWriteReq, "__bootloader", 2, 12), xlink::words({command, 0, 0}));
        const auto sent = deviceSends(firmware);
        // The nack stands alone, with neither a release nor a reply after it.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first.flags & (xlink::kFlagAck | xlink::kFlagNack), xlink::kFlagNack);
    }
}

// 18 hex digits pack into 9 bytes, two digits each: "14" becomes 0x14, "44" becomes 0x44, and so
// on.
TEST(RomBoot, MxIdExchangeAnswersNineBytesOfTheMxId) {
    RomBootFirmware rom("14442C10D13EABCE00", true);
    // The content is plain filler, so the ROM has to tell the command by its length.
    const std::vector<std::uint8_t> command(kMxIdCommandSize, 0xAA);
    EXPECT_EQ(rom.hostWrote(command.data(), command.size()), FirmwareEvent::None);
    // Asking for 128 bytes returns the 9 there are, without padding.
    EXPECT_EQ(rom.take(128), (std::vector<std::uint8_t>{0x14, 0x44, 0x2C, 0x10, 0xD1, 0x3E, 0xAB, 0xCE, 0x00}));
    const std::vector<std::uint8_t> end(kMxIdEndCommandSize, 0x55);
    rom.hostWrote(end.data(), end.size());
    // The end command closes the exchange and gets no answer.
    EXPECT_EQ(rom.pending(), 0u);
    EXPECT_EQ(rom.hostReleased(), FirmwareEvent::None) << "an MX-id exchange is no image";
    // The command and its end make one exchange, not two.
    EXPECT_EQ(rom.mxIdExchanges(), 1);
}

// Whether an upload is complete cannot be told from its bytes here; the host letting go of the
// device is what ends it, and the ROM then boots the image or stays.
TEST(RomBoot, AnUploadedImageBootsWhenTheHostLetsGoUnlessTheRomRefuses) {
    for (const bool accepts : {true, false}) {
        RomBootFirmware rom("14442C10D13EABCE00", accepts);
        const std::vector<std::uint8_t> chunk(1 << 20, 0x11);
        rom.hostWrote(chunk.data(), chunk.size());
        // A short second transfer adds to the first: 1048576 + 1000 = 1049576 bytes.
        rom.hostWrote(chunk.data(), 1000);
        // The bytes are counted in both cases; a refusing ROM takes the upload and declines at the
        // release.
        EXPECT_EQ(rom.imageBytes(), (1u << 20) + 1000);
        EXPECT_EQ(rom.hostReleased(), accepts ? FirmwareEvent::ImageAccepted : FirmwareEvent::None);
    }
}

TEST(RomBoot, MxIdAnswerNeedsEighteenHexDigits) {
    EXPECT_TRUE(mxIdAnswer("12345").empty());
    // The length is right, but Z is not a hex digit, so the whole id is refused instead of being
    // answered in part.
    EXPECT_TRUE(mxIdAnswer("14442C10D13EABCEZ0").empty());
    // Lower-case digits are accepted as well.
    EXPECT_EQ(mxIdAnswer("14442c10d13eabce00").size(), 9u);
}

}  // namespace

// The USB link as both stand-ins model it: the speed's names and practical
// bulk rate, the camera's output paced onto the wire (driven by a made-up
// clock), the descriptors a device shows at each speed, and the board
// configuration's speed limit read from an upload's preboot header, against
// the bytes depthai-core v2.32's getDeviceFirmware wrote.
#include "BoardConfig.hpp"
#include "CameraFirmware.hpp"
#include "Descriptors.hpp"
#include "HexBytes.hpp"

#include <lirra/scenario/UsbLink.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lirra::scenario::LinkOutput;
using lirra::scenario::UsbSpeed;
using lirra::test::hexBytes;
using Clock = std::chrono::steady_clock;

TEST(UsbLink, SpeedsByTheirCodesAndSysfsTexts) {
    struct Row {
        UsbSpeed speed;
        int code;
        const char* sysfs;
    };
    for (const Row& row :
         {Row{UsbSpeed::High, 3, "480"}, Row{UsbSpeed::Super, 4, "5000"}, Row{UsbSpeed::SuperPlus, 5, "10000"}}) {
        // Both directions are checked for each speed, so the two mappings cannot drift apart.
        EXPECT_EQ(lirra::scenario::speedCode(row.speed), row.code);
        EXPECT_EQ(lirra::scenario::speedOfCode(row.code), row.speed);
        EXPECT_STREQ(lirra::scenario::sysfsSpeed(row.speed), row.sysfs);
    }
    EXPECT_EQ(lirra::scenario::speedOfCode(2), UsbSpeed::High) << "asked for full speed: still high speed";
    EXPECT_EQ(lirra::scenario::speedOfCode(0), std::nullopt) << "UNKNOWN: no limit";
    // The slower speed is the second argument here and the first in the next line, so an
    // implementation that simply returned one of its arguments would fail.
    EXPECT_EQ(lirra::scenario::slower(UsbSpeed::SuperPlus, UsbSpeed::High), UsbSpeed::High);
    EXPECT_EQ(lirra::scenario::slower(UsbSpeed::Super, UsbSpeed::SuperPlus), UsbSpeed::Super);
}

// A camera capturing at `fps` offers each frame to its link; over ten
// seconds of the made-up clock the frames that cross come at the rate the
// link carries, one at a time, each after its whole wire time.
TEST(UsbLink, OutputCarriesWhatTheLinkCarriesAndDropsTheRest) {
    struct Row {
        const char* what;
        UsbSpeed speed;
        std::size_t bytes;
        double fps;
        // The smaller of the capture rate and what the link can carry. A 1080p NV12 frame has
        // 3110400 bytes, so 38e6 bytes a second carry about 12.2 of them, while 400000-byte MJPEG
        // frames could cross 95 times a second and stay at the camera's 30.
        double expectedFps;
    };
    const Row rows[] = {
        {"1080p NV12 on high speed", UsbSpeed::High, 3110400, 30, 38e6 / 3110400},
        {"720p NV12 on high speed", UsbSpeed::High, 1382400, 30, 38e6 / 1382400},
        {"1080p MJPEG on high speed", UsbSpeed::High, 400000, 30, 30},
        {"1080p NV12 on SuperSpeed", UsbSpeed::Super, 3110400, 30, 30},
        {"4K NV12 on SuperSpeed", UsbSpeed::Super, 12441600, 30, 355e6 / 12441600},
        {"4K NV12 on SuperSpeed+", UsbSpeed::SuperPlus, 12441600, 30, 30},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const double rate = lirra::scenario::bulkBytesPerSecond(row.speed);
        const Clock::duration wire = LinkOutput<int>::wireTime(row.bytes, rate);
        const Clock::duration period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / row.fps));
        LinkOutput<int> link(rate);
        // The clock's epoch, not the current time. The test passes every moment in itself and does
        // not sleep, so ten seconds of traffic take no real waiting and the result does not depend
        // on the machine's load.
        const Clock::time_point start{};
        const Clock::time_point end = start + std::chrono::seconds(10);
        std::vector<std::pair<int, Clock::time_point>> crossed;
        int offered = 0;
        Clock::time_point nextFrame = start;
        for (;;) {
            // Jumps straight to the next thing that happens, a new frame or the end of a transfer,
            // whichever is earlier. On a tie the frame is offered first and the arrival collected
            // after it in the same turn.
            Clock::time_point now = nextFrame;
            if (link.nextArrival() && *link.nextArrival() < now) now = *link.nextArrival();
            if (now >= end) break;
            if (now == nextFrame) {
                // The frame's number is its payload. A frame that crossed can thus be traced to
                // the moment it was offered, start + period * number, which the checks below rely
                // on.
                link.offer(offered++, row.bytes, now);
                nextFrame += period;
            }
            while (auto frame = link.arrived(now)) crossed.emplace_back(*frame, now);
        }
        const double delivered = static_cast<double>(crossed.size()) / 10.0;
        // Over ten seconds 0.2 frames a second is two frames, enough for the one still crossing at
        // the end and for rounding.
        EXPECT_NEAR(delivered, row.expectedFps, 0.2);
        // Every frame must be accounted for as crossed, dropped or still in the link. The sum may
        // fall short of the offered count by two at most, and may not exceed it, which would mean
        // a frame counted twice.
        EXPECT_LE(static_cast<long long>(crossed.size()) + link.dropped(), offered);
        EXPECT_GE(static_cast<long long>(crossed.size()) + link.dropped(), offered - 2)
            << "at most one on the wire, one waiting";
        for (std::size_t i = 0; i < crossed.size(); ++i) {
            // Measured from the moment the frame was offered. Time spent waiting behind another
            // frame comes on top, so the wire time is a lower bound and not the exact delay.
            EXPECT_GE(crossed[i].second - (start + period * crossed[i].first), wire) << "frame " << crossed[i].first;
            if (i > 0) {
                // Numbers may skip, since dropped frames leave gaps, but they may not repeat or go
                // back.
                EXPECT_GT(crossed[i].first, crossed[i - 1].first) << "in order";
                EXPECT_GE(crossed[i].second - crossed[i - 1].second, wire) << "one at a time";
            }
        }
        // Frames may still be on the wire or waiting when the ten seconds end, and clear must
        // discard those too.
        link.clear();
        EXPECT_TRUE(link.empty());
    }
}

std::vector<std::uint8_t> descriptorsAt(UsbSpeed speed, bool superSpeedCapable) {
    lirra::usbemu::UsbDeviceDescription d;
    d.interfaces = {{lirra::usbemu::kVendorClass}};
    d.bulkEndpoints = true;
    d.speed = speed;
    d.superSpeedCapable = superSpeedCapable;
    return lirra::usbemu::detail::buildDescriptors(d);
}

// At high speed the capability flag alone changes the result: the first two rows differ in a
// single byte. The last two rows expect identical bytes, so these descriptors do not tell
// SuperSpeed from SuperSpeed+.
TEST(UsbLink, DescriptorsAsTheKernelShowsADeviceAtEachSpeed) {
    struct Row {
        UsbSpeed speed;
        bool superSpeedCapable;
        std::string expected;
    };
    const Row rows[] = {
        {UsbSpeed::High, false,
         "12 01 00 02 ef 02 01 40 e7 03 3b f6 00 01 00 00 00 01 "
         "09 02 20 00 01 01 00 80 fa 09 04 00 00 02 ff 00 00 00 "
         "07 05 01 02 00 02 00 07 05 81 02 00 02 00"},
        {UsbSpeed::High, true,
         "12 01 10 02 ef 02 01 40 e7 03 3b f6 00 01 00 00 00 01 "
         "09 02 20 00 01 01 00 80 fa 09 04 00 00 02 ff 00 00 00 "
         "07 05 01 02 00 02 00 07 05 81 02 00 02 00"},
        {UsbSpeed::Super, true,
         "12 01 20 03 ef 02 01 09 e7 03 3b f6 00 01 00 00 00 01 "
         "09 02 2c 00 01 01 00 80 fa 09 04 00 00 02 ff 00 00 00 "
         "07 05 01 02 00 04 00 06 30 0f 00 00 00 07 05 81 02 00 04 00 06 30 0f 00 00 00"},
        {UsbSpeed::SuperPlus, true,
         "12 01 20 03 ef 02 01 09 e7 03 3b f6 00 01 00 00 00 01 "
         "09 02 2c 00 01 01 00 80 fa 09 04 00 00 02 ff 00 00 00 "
         "07 05 01 02 00 04 00 06 30 0f 00 00 00 07 05 81 02 00 04 00 06 30 0f 00 00 00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(lirra::scenario::sysfsSpeed(row.speed));
        EXPECT_EQ(descriptorsAt(row.speed, row.superSpeedCapable), hexBytes(row.expected));
    }
}

// getDeviceFirmware's preboot header for the default board configuration
// with maxSpeed SUPER_PLUS, as printed; byte 16 of the payload is maxSpeed.
const char* const kHeaderSuperPlus =
    "4d 41 32 78 9a a8 00 32 20 ad de d0 f1 9a 9c 00 32 20 ff ff ff ff 9a a8 00 32 20 ad de d0 f1 9a "
    "a4 00 32 20 01 00 00 00 8a 00 00 01 78 0f 00 e6 17 ea 21 9c 3a 43 87 2d 00 00 00 b9 12 b9 07 81 "
    "e7 03 81 3b f6 81 e7 03 81 3d f6 05 bd 00 bd 00 b9 02 00 01 ba 00 be be bb 00 bb 00 be be be be "
    "be be be 00 bb 00 be be 00 00 00";

// Puts a speed and a checksum into the dump without working out the checksum, so a caller can make
// a matching pair or a mismatched one. The payload starts at offset 59, which puts maxSpeed at 75,
// and the checksum lies at 51 to 54, lowest byte first.
std::vector<std::uint8_t> headerWith(std::uint8_t maxSpeed, std::uint32_t checksum) {
    std::vector<std::uint8_t> bytes = hexBytes(kHeaderSuperPlus);
    bytes[59 + 16] = maxSpeed;
    for (int i = 0; i < 4; ++i) bytes[51 + i] = static_cast<std::uint8_t>(checksum >> (8 * i));
    return bytes;
}

TEST(UsbLink, BoardConfigurationGivesTheSpeedLimit) {
    struct Row {
        std::uint8_t maxSpeed;
        std::uint32_t checksum;
    };
    // The checksum depends on the payload, so each speed needs its own. A new row needs the value
    // that belongs to its speed, or the header is refused.
    for (const Row& row : {Row{5, 0x87433a9c}, Row{3, 0xdb0b639a}, Row{4, 0xb1274f1b}}) {
        std::vector<std::uint8_t> image = headerWith(row.maxSpeed, row.checksum);
        image.resize(image.size() + 4096, 0x42);  // the firmware follows
        const auto header = lirra::usbemu::firmware::readPrebootHeader(image.data(), image.size());
        ASSERT_TRUE(header) << int{row.maxSpeed};
        EXPECT_EQ(header->maxUsbSpeed, row.maxSpeed);
        // The length of the dump itself. The 4096 bytes added behind it are not counted, so the
        // reader must get the end of the header from its contents and not from the size of the
        // image.
        EXPECT_EQ(header->headerSize, 107u);
    }
}

TEST(UsbLink, WhatIsNoBoardConfigurationGivesNoLimit) {
    struct Row {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // Speed 3 with the checksum that belongs to speed 5: everything else in the header is intact,
    // so only the checksum can give it away.
    std::vector<std::uint8_t> badChecksum = headerWith(3, 0x87433a9c);
    std::vector<std::uint8_t> mxIdProgram = headerWith(5, 0x87433a9c);
    const std::uint8_t program[] = {0x8a, 0x00, 0x00, 0x20, 0x70};
    // Overwrites five bytes at offset 40 and leaves the payload and its checksum as they were, so
    // the refusal has to come from the block's opening bytes.
    std::copy(std::begin(program), std::end(program), mxIdProgram.begin() + 40);
    std::vector<std::uint8_t> cut = headerWith(5, 0x87433a9c);
    // 80 lies between the payload's start at 59 and the header's end at 107. The other short row,
    // with 50 bytes, ends before the payload begins, so both cuts must be caught without reading
    // past the buffer.
    cut.resize(80);
    std::vector<std::uint8_t> block = hexBytes(kHeaderSuperPlus);
    block.resize(50);
    const Row rows[] = {
        {"a plain image", std::vector<std::uint8_t>(4096, 0x42)},
        {"checksum of another payload", badChecksum},
        {"the MX-id program's block", mxIdProgram},
        {"cut inside the payload", cut},
        {"shorter than the block", block},
    };
    for (const Row& row : rows)
        EXPECT_FALSE(lirra::usbemu::firmware::readPrebootHeader(row.bytes.data(), row.bytes.size())) << row.what;
}

// The limit belongs to one image. It is taken from the image's first transfer and stays through
// the later ones, and the release ends that image. The next write then starts a new one, whose
// missing header must clear the old limit of 3 rather than leave it in force.
TEST(UsbLink, RomTakesTheLimitOfTheImageItBoots) {
    lirra::usbemu::RomBootFirmware rom("14442C10D13EABCE00", true);
    std::vector<std::uint8_t> image = headerWith(3, 0xdb0b639a);
    image.resize(1 << 20, 0x42);
    rom.hostWrote(image.data(), image.size());
    rom.hostWrote(image.data(), image.size());  // later transfers are firmware only
    EXPECT_EQ(rom.maxUsbSpeed(), 3);
    EXPECT_EQ(rom.hostReleased(), lirra::usbemu::FirmwareEvent::ImageAccepted);
    const std::vector<std::uint8_t> plain(4096, 0x42);
    rom.hostWrote(plain.data(), plain.size());
    EXPECT_EQ(rom.maxUsbSpeed(), std::nullopt) << "the next image has none";
}

}  // namespace

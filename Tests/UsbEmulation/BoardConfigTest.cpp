// The board configuration a camera's ROM finds at the start of an upload,
// against the bytes depthai-core v2.32's getDeviceFirmware writes (default
// configuration; DEPTHAI_WATCHDOG=1500; =0 with an initial delay of 8000):
// the watchdog fields and the USB speed limit in front of them.
#include "BoardConfig.hpp"
#include "HexBytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using lirra::usbemu::firmware::readPrebootHeader;
using Bytes = std::vector<std::uint8_t>;
constexpr auto hex = lirra::test::hexBytes;

// The 40 leading bytes ("MA2x" and the four register writes), as the host
// writes them before every configuration.
const Bytes kLead =
    hex("4d 41 32 78 9a a8 00 32 20 ad de d0 f1 9a 9c 00 32 20 ff ff ff ff 9a a8 00 32 20 ad de d0 f1 9a "
        "a4 00 32 20 01 00 00 00");

// The default payload, maxSpeed SUPER_PLUS (45 bytes); the watchdog fields
// at payload offsets 27 and 28.
std::string payloadWith(const std::string& timeout, const std::string& delay) {
    return "b9 12 b9 07 81 e7 03 81 3b f6 81 e7 03 81 3d f6 05 bd 00 bd 00 b9 02 00 01 ba 00 " + timeout + " " + delay +
           " bb 00 bb 00 be be be be be be be 00 bb 00 be be";
}

std::uint32_t djb2(const Bytes& p) {
    std::uint32_t h = 5381;
    for (std::uint8_t b : p) h = h * 33 + b;
    return h;
}

void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The preboot header as Resources.cpp frames it, firmware bytes after it.
Bytes image(const Bytes& payload) {
    Bytes out = kLead;
    out.push_back(0x8a);
    put32(out, 0x78010000);
    const std::size_t pad = (4 - (12 + payload.size()) % 4) % 4;
    const std::size_t words = (12 + payload.size() + pad) / 4;
    out.push_back(static_cast<std::uint8_t>(words));
    out.push_back(static_cast<std::uint8_t>(words >> 8));
    put32(out, 0x21EA17E6);
    put32(out, djb2(payload));
    put32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), pad, 0);
    out.insert(out.end(), {0x12, 0x34, 0x56});  // the firmware proper
    return out;
}

TEST(BoardConfig, TheWatchdogFieldsAsTheHostWritesThem) {
    // The default header, byte for byte as the host's probe printed it.
    const Bytes standard = image(hex(payloadWith("be", "be")));
    EXPECT_EQ(Bytes(standard.begin() + 40, standard.begin() + 59),
              hex("8a 00 00 01 78 0f 00 e6 17 ea 21 9c 3a 43 87 2d 00 00 00"));
    const auto none = readPrebootHeader(standard.data(), standard.size());
    ASSERT_TRUE(none);
    EXPECT_EQ(none->maxUsbSpeed, 5);  // SUPER_PLUS, read through the usb member before the watchdog
    EXPECT_EQ(none->headerSize, 107u);
    EXPECT_FALSE(none->watchdog.timeoutMs);
    EXPECT_FALSE(none->watchdog.initialDelayMs);

    const Bytes custom = image(hex(payloadWith("81 dc 05", "be")));
    EXPECT_EQ(djb2(Bytes(custom.begin() + 59, custom.begin() + 59 + 47)), 0xc1a1dbc0u);  // the host's checksum
    const auto set = readPrebootHeader(custom.data(), custom.size());
    ASSERT_TRUE(set);
    EXPECT_EQ(set->watchdog.timeoutMs, 1500u);
    EXPECT_FALSE(set->watchdog.initialDelayMs);

    const Bytes off = image(hex(payloadWith("00", "81 40 1f")));
    const auto disabled = readPrebootHeader(off.data(), off.size());
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->watchdog.timeoutMs, 0u);
    EXPECT_EQ(disabled->watchdog.initialDelayMs, 8000u);
}

TEST(BoardConfig, AnythingElseIsNoHeader) {
    const Bytes good = image(hex(payloadWith("81 dc 05", "be")));
    Bytes badChecksum = good;
    badChecksum[59 + 10] ^= 1;
    Bytes mxIdCommand = good;  // the MX-id exchange shares the lead, not the load address
    mxIdCommand[43] = 0x20;
    Bytes longer = good;
    longer[55] = 0xff;  // a length past the transfer
    const std::vector<Bytes> rows = {
        badChecksum,        mxIdCommand,      longer, Bytes(good.begin(), good.begin() + 58),
        hex("00 01 02 03"), Bytes(4096, 0x42)};
    for (const Bytes& row : rows) EXPECT_FALSE(readPrebootHeader(row.data(), row.size()));
}

}  // namespace

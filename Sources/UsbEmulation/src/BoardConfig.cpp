// The preboot header of an uploaded image (see BoardConfig.hpp).
#include "BoardConfig.hpp"

#include "NopReader.hpp"

#include <array>
#include <cstring>

namespace lirra::usbemu::firmware {

namespace {

constexpr std::array<std::uint8_t, 4> kImageMagic = {'M', 'A', '2', 'x'};
constexpr std::size_t kRecordsEnd = 40;  // magic + four 9-byte register writes
constexpr std::uint8_t kLoadCommand = 0x8a;
constexpr std::uint32_t kBoardConfigAddress = 0x78010000;  // BoardConfig.hpp:20
constexpr std::uint32_t kBoardConfigMagic = 0x21EA17E6;    // BoardConfig.hpp:21
constexpr std::size_t kPayloadAt = 59;
constexpr std::uint64_t kBoardConfigMembers = 18;
constexpr std::uint64_t kUsbMembers = 7;  // vid, pid, flash-booted vid, pid, maxSpeed, two strings

std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// shared:src/utility/Checksum.cpp:6-20.
std::uint32_t djb2(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t h = 5381;
    for (std::size_t i = 0; i < n; ++i)
        h = h * 33 + p[i];
    return h;
}

bool readOptionalU32(NopReader& reader, std::optional<std::uint32_t>& value)
{
    if (reader.takeEmpty()) return true;
    std::uint32_t v = 0;
    if (!reader.readU32(v)) return false;
    value = v;
    return true;
}

}  // namespace

std::optional<PrebootHeader> readPrebootHeader(const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr || size < kPayloadAt) return std::nullopt;
    if (std::memcmp(data, kImageMagic.data(), kImageMagic.size()) != 0) return std::nullopt;
    if (data[kRecordsEnd] != kLoadCommand || le32(data + 41) != kBoardConfigAddress) return std::nullopt;
    if (le32(data + 47) != kBoardConfigMagic) return std::nullopt;
    const std::size_t words = static_cast<std::size_t>(data[45]) | static_cast<std::size_t>(data[46]) << 8;
    const std::uint32_t checksum = le32(data + 51);
    const std::uint32_t length = le32(data + 55);
    if (length > size - kPayloadAt || 12 + static_cast<std::size_t>(length) > 4 * words) return std::nullopt;
    const std::uint8_t* payload = data + kPayloadAt;
    if (djb2(payload, length) != checksum) return std::nullopt;

    // usb (its maxSpeed fifth), network, sysctl come first; the two watchdog
    // fields follow.
    NopReader reader(payload, length);
    PrebootHeader header;
    if (!reader.expectStructure(kBoardConfigMembers) || !reader.expectStructure(kUsbMembers)) return std::nullopt;
    std::uint16_t ids[4] = {};
    for (std::uint16_t& id : ids)
        reader.readU16(id);
    std::int32_t maxSpeed = 0;
    reader.readI32(maxSpeed);
    for (int field = 0; field < 4; ++field)  // the two strings, network, sysctl
        reader.skip();
    readOptionalU32(reader, header.watchdog.timeoutMs);
    readOptionalU32(reader, header.watchdog.initialDelayMs);
    if (!reader.ok()) return std::nullopt;
    header.maxUsbSpeed = maxSpeed;
    header.headerSize = kRecordsEnd + 7 + 4 * words;  // the block's command, address, count, then its words
    return header;
}

}  // namespace lirra::usbemu::firmware

// The upload's preboot header (see BoardConfigHeader.hpp).
#include "BoardConfigHeader.hpp"

#include "NopReader.hpp"

#include <cstring>

namespace lirra::usbemu {

namespace {

constexpr std::uint8_t kMagic[] = {0x4d, 0x41, 0x32, 0x78};  // "MA2x"
constexpr std::size_t kRecordsEnd = 40;                      // magic and four 9-byte register writes
constexpr std::uint8_t kWordBlock = 0x8a;
constexpr std::uint32_t kConfigAddress = 0x78010000;  // where the words go (the MX-id program's block goes elsewhere)
constexpr std::uint32_t kConfigMagic = 0x21EA17E6;
constexpr std::size_t kPayloadAt = 59;
constexpr std::uint64_t kBoardConfigFields = 18;
constexpr std::uint64_t kUsbFields = 7;

std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// depthai-shared's checksum: h = h * 33 + byte from 5381.
std::uint32_t djb2(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t h = 5381;
    for (std::size_t i = 0; i < size; ++i)
        h = h * 33 + data[i];
    return h;
}

}  // namespace

std::optional<BoardConfigHeader> readBoardConfigHeader(const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr || size < kPayloadAt || std::memcmp(data, kMagic, sizeof kMagic) != 0) return std::nullopt;
    const std::uint8_t* block = data + kRecordsEnd;
    if (block[0] != kWordBlock || le32(block + 1) != kConfigAddress || le32(block + 7) != kConfigMagic)
        return std::nullopt;
    const std::size_t words = static_cast<std::size_t>(block[5]) | static_cast<std::size_t>(block[6]) << 8;
    const std::uint32_t checksum = le32(block + 11);
    const std::size_t length = le32(block + 15);
    if (length > size - kPayloadAt || 12 + length > 4 * words) return std::nullopt;
    const std::uint8_t* payload = data + kPayloadAt;
    if (djb2(payload, length) != checksum) return std::nullopt;

    firmware::NopReader reader(payload, length);
    std::uint16_t ids[4] = {};
    std::int32_t maxSpeed = 0;
    reader.expectStructure(kBoardConfigFields);
    reader.expectStructure(kUsbFields);
    for (std::uint16_t& id : ids)
        reader.readU16(id);
    reader.readI32(maxSpeed);
    if (!reader.ok()) return std::nullopt;
    BoardConfigHeader header;
    header.maxUsbSpeed = maxSpeed;
    header.headerSize = kRecordsEnd + 7 + 4 * words;  // block, address, count, the words
    return header;
}

}  // namespace lirra::usbemu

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

std::optional<BoardWatchdog> readPrebootHeader(const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr || size < kPayloadAt) return std::nullopt;
    if (std::memcmp(data, kImageMagic.data(), kImageMagic.size()) != 0) return std::nullopt;
    if (data[kRecordsEnd] != kLoadCommand || le32(data + 41) != kBoardConfigAddress) return std::nullopt;
    if (le32(data + 47) != kBoardConfigMagic) return std::nullopt;
    const std::uint32_t checksum = le32(data + 51);
    const std::uint32_t length = le32(data + 55);
    if (length > size - kPayloadAt) return std::nullopt;
    const std::uint8_t* payload = data + kPayloadAt;
    if (djb2(payload, length) != checksum) return std::nullopt;

    // usb, network, sysctl come first; the two watchdog fields follow.
    NopReader reader(payload, length);
    BoardWatchdog watchdog;
    if (!reader.expectStructure(kBoardConfigMembers)) return std::nullopt;
    for (int field = 0; field < 3; ++field)
        reader.skip();
    readOptionalU32(reader, watchdog.timeoutMs);
    readOptionalU32(reader, watchdog.initialDelayMs);
    if (!reader.ok()) return std::nullopt;
    return watchdog;
}

}  // namespace lirra::usbemu::firmware

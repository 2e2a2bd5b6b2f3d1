// The binary record encoding the host library uses for the metadata of its
// messages and for node properties: one prefix byte per value, then its
// payload, multi-byte numbers little-endian. Integers come in two families
// (unsigned: positive fixint, U8..U64; signed: positive and negative
// fixint, I8..I64); containers carry their count or byte length as an
// unsigned value after the prefix. NopWriter.hpp appends values,
// NopReader.hpp reads them back by the host reader's rules.
#pragma once

#include <cstdint>

namespace lirra::usbemu::firmware {

// Prefix bytes.
namespace nop {
constexpr std::uint8_t kPositiveFixIntMax = 0x7f;
constexpr std::uint8_t kU8 = 0x80, kU16 = 0x81, kU32 = 0x82, kU64 = 0x83;
constexpr std::uint8_t kI8 = 0x84, kI16 = 0x85, kI32 = 0x86, kI64 = 0x87;
constexpr std::uint8_t kF32 = 0x88, kF64 = 0x89;
constexpr std::uint8_t kHandle = 0xb7, kVariant = 0xb8;
constexpr std::uint8_t kStructure = 0xb9, kArray = 0xba, kMap = 0xbb, kBinary = 0xbc, kString = 0xbd, kEmpty = 0xbe;
constexpr std::uint8_t kNegativeFixIntMin = 0xc0;

// The full-width prefix of an unsigned or signed type of `bytes` bytes.
constexpr std::uint8_t unsignedPrefix(int bytes)
{
    return bytes == 1 ? kU8 : bytes == 2 ? kU16 : bytes == 4 ? kU32 : kU64;
}

constexpr std::uint8_t signedPrefix(int bytes)
{
    return bytes == 1 ? kI8 : bytes == 2 ? kI16 : bytes == 4 ? kI32 : kI64;
}

// The payload size of a sized integer prefix, 0 for any other byte.
constexpr int payloadBytes(std::uint8_t prefix)
{
    if (prefix < kU8 || prefix > kI64) return 0;
    return 1 << ((prefix - kU8) % 4);
}

// A value that is its own prefix: 0..127 and −64..−1 (also false and true).
constexpr bool isFixInt(std::uint8_t prefix)
{
    return prefix <= kPositiveFixIntMax || prefix >= kNegativeFixIntMin;
}
}  // namespace nop

}  // namespace lirra::usbemu::firmware

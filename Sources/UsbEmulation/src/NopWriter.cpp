// The record encoding's writer (see NopWriter.hpp).
#include "NopWriter.hpp"

#include <cstring>

namespace lirra::usbemu::firmware {

// Every value is appended to one growing byte vector as a prefix byte and then its payload, low
// byte first. The integer writers choose a prefix and pass it to put, or push one byte that is
// both prefix and value. Strings, binaries and headers push their kind and then a length or count
// in smallest form, so the caller must follow a header with as many values as it announced.
void NopWriter::put(std::uint8_t prefix, std::uint64_t value, int bytes)
{
    out_.push_back(prefix);
    for (int i = 0; i < bytes; ++i)
        out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The smallest form of a value never exceeds its type's width, so only the
// full form needs the type.
void NopWriter::writeUnsigned(std::uint64_t value, int bytes, NopWidth width)
{
    // Full form fixes the size: a 32-bit 5 takes five bytes, while the smallest form takes one.
    if (width == NopWidth::Full)
        put(nop::unsignedPrefix(bytes), value, bytes);
    else if (value <= nop::kPositiveFixIntMax)
        out_.push_back(static_cast<std::uint8_t>(value));
    else if (value <= 0xffu)
        put(nop::kU8, value, 1);
    else if (value <= 0xffffu)
        put(nop::kU16, value, 2);
    else if (value <= 0xffffffffu)
        put(nop::kU32, value, 4);
    else
        put(nop::kU64, value, 8);
}

// Widening keeps the two's complement bits, so the low bytes alone carry the value: -1 is the
// single byte ff, -100 is kI8 then 9c, and 200 needs kI16 then c8 00.
void NopWriter::writeSigned(std::int64_t value, int bytes, NopWidth width)
{
    const auto bits = static_cast<std::uint64_t>(value);
    if (width == NopWidth::Full)
        put(nop::signedPrefix(bytes), bits, bytes);
    else if (value >= -64 && value <= 127)
        out_.push_back(static_cast<std::uint8_t>(bits));
    else if (value >= INT8_MIN && value <= INT8_MAX)
        put(nop::kI8, bits, 1);
    else if (value >= INT16_MIN && value <= INT16_MAX)
        put(nop::kI16, bits, 2);
    else if (value >= INT32_MIN && value <= INT32_MAX)
        put(nop::kI32, bits, 4);
    else
        put(nop::kI64, bits, 8);
}

void NopWriter::writeF32(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    put(nop::kF32, bits, 4);
}

void NopWriter::writeF64(double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    put(nop::kF64, bits, 8);
}

void NopWriter::writeBool(bool value)
{
    out_.push_back(value ? 1 : 0);
}

void NopWriter::writeString(const std::string& value)
{
    out_.push_back(nop::kString);
    writeU64(value.size());
    out_.insert(out_.end(), value.begin(), value.end());
}

void NopWriter::writeBinary(const std::uint8_t* data, std::size_t size)
{
    out_.push_back(nop::kBinary);
    writeU64(size);
    // An empty binary may come with a null pointer, so no pointer arithmetic is done for it.
    if (size > 0) out_.insert(out_.end(), data, data + size);
}

void NopWriter::writeStructure(std::uint64_t members)
{
    out_.push_back(nop::kStructure);
    writeU64(members);
}

void NopWriter::writeArray(std::uint64_t elements)
{
    out_.push_back(nop::kArray);
    writeU64(elements);
}

void NopWriter::writeMap(std::uint64_t pairs)
{
    out_.push_back(nop::kMap);
    writeU64(pairs);
}

void NopWriter::writeEmpty()
{
    out_.push_back(nop::kEmpty);
}

}  // namespace lirra::usbemu::firmware

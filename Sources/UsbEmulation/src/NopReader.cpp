// The record encoding's reader (see NopReader.hpp).
#include "NopReader.hpp"

#include <cstring>

namespace lirra::usbemu::firmware {

// Walks a byte buffer with a cursor, at_, and a flag, ok_, that the first failure clears for good.
// Typed reads take a prefix through next, then a payload through little or a container header
// through readCount; bounds are checked before the cursor moves. After a failure the later reads
// fail too, so callers can chain them and test once. Structures, arrays and maps yield only a
// header, and the caller must then read or skip each element itself.
bool NopReader::fail()
{
    ok_ = false;
    return false;
}

// Reaching the end here returns false without spending the reader, which lets takeEmpty probe for
// an optional value.
bool NopReader::peek(std::uint8_t& prefix) const
{
    if (!ok_ || at_ >= size_) return false;
    prefix = data_[at_];
    return true;
}

bool NopReader::next(std::uint8_t& prefix)
{
    if (!peek(prefix)) return fail();
    ++at_;
    return true;
}

// Bytes 34 12 give 0x1234. On a shortage neither the cursor nor the output changes.
bool NopReader::little(int bytes, std::uint64_t& value)
{
    if (!ok_ || remaining() < static_cast<std::size_t>(bytes)) return fail();
    std::uint64_t v = 0;
    // Each byte is widened before the shift, because shifting an int by 32 or more is undefined.
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<std::uint64_t>(data_[at_ + static_cast<std::size_t>(i)]) << (8 * i);
    at_ += static_cast<std::size_t>(bytes);
    value = v;
    return true;
}

// An unsigned field of `maxBytes` takes a positive fixint or U8..U<max>.
bool NopReader::readUnsigned(int maxBytes, std::uint64_t& value)
{
    std::uint8_t prefix = 0;
    if (!next(prefix)) return false;
    if (prefix <= nop::kPositiveFixIntMax) {
        value = prefix;
        return true;
    }
    const int bytes = nop::payloadBytes(prefix);
    // The last test refuses the other family: 0x85 (I16) has 2 payload bytes, but the unsigned
    // prefix for 2 is 0x81. A wider form is refused even if its number would fit; a narrower one
    // is taken.
    if (bytes == 0 || bytes > maxBytes || prefix != nop::unsignedPrefix(bytes)) return fail();
    return little(bytes, value);
}

// A signed field of `maxBytes` takes either fixint or I8..I<max>, the
// payload sign-extended from its own width.
bool NopReader::readSigned(int maxBytes, std::int64_t& value)
{
    std::uint8_t prefix = 0;
    if (!next(prefix)) return false;
    if (nop::isFixInt(prefix)) {
        // The cast maps 0xff to −1 and 0xc0 to −64, and leaves 0..127 as they are.
        value = static_cast<std::int8_t>(prefix);
        return true;
    }
    const int bytes = nop::payloadBytes(prefix);
    if (bytes == 0 || bytes > maxBytes || prefix != nop::signedPrefix(bytes)) return fail();
    std::uint64_t bits = 0;
    if (!little(bytes, bits)) return false;
    // Payload 0x80 of an I8 has bit 7 set, so the bits above are filled and the result is −128.
    // Eight-byte values are left out because a shift by 64 is undefined.
    if (bytes < 8 && (bits >> (8 * bytes - 1) & 1u) != 0) bits |= ~std::uint64_t{0} << (8 * bytes);
    value = static_cast<std::int64_t>(bits);
    return true;
}

bool NopReader::readF32(float& value)
{
    std::uint8_t prefix = 0;
    std::uint64_t bits = 0;
    if (!next(prefix)) return false;
    if (prefix != nop::kF32) return fail();
    if (!little(4, bits)) return false;
    // Narrowing first makes the copy take the right four bytes on either byte order.
    const auto narrow = static_cast<std::uint32_t>(bits);
    std::memcpy(&value, &narrow, sizeof value);
    return true;
}

bool NopReader::readF64(double& value)
{
    std::uint8_t prefix = 0;
    std::uint64_t bits = 0;
    if (!next(prefix)) return false;
    if (prefix != nop::kF64) return fail();
    if (!little(8, bits)) return false;
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

bool NopReader::readBool(bool& value)
{
    std::uint8_t prefix = 0;
    if (!next(prefix)) return false;
    // The prefix itself is the value, so integers above 1 and sized forms such as U8 are refused.
    if (prefix > 1) return fail();
    value = prefix == 1;
    return true;
}

// A container's header: its prefix, then its count or byte length as an
// unsigned value. Every element takes at least one byte (a map's pair
// two), so a count beyond what is left is refused here.
bool NopReader::readCount(std::uint8_t kind, std::uint64_t& count)
{
    std::uint8_t prefix = 0;
    std::uint64_t n = 0;
    if (!next(prefix)) return false;
    if (prefix != kind) return fail();
    if (!readUnsigned(8, n)) return false;
    const std::uint64_t left = remaining();
    // With 5 bytes left a map may claim 2 pairs but not 3. Halving what is left, instead of
    // doubling n, can't overflow.
    if (kind == nop::kMap ? n > left / 2 : n > left) return fail();
    count = n;
    return true;
}

bool NopReader::readString(std::string& value)
{
    std::uint64_t length = 0;
    if (!readCount(nop::kString, length)) return false;
    if (length > 0)
        value.assign(reinterpret_cast<const char*>(data_ + at_), static_cast<std::size_t>(length));
    else
        value.clear();
    // No bounds check is needed, since readCount has already refused a length beyond the remaining
    // bytes.
    at_ += static_cast<std::size_t>(length);
    return true;
}

bool NopReader::readBinary(std::vector<std::uint8_t>& value)
{
    std::uint64_t length = 0;
    if (!readCount(nop::kBinary, length)) return false;
    if (length > 0)
        value.assign(data_ + at_, data_ + at_ + length);
    else
        value.clear();
    at_ += static_cast<std::size_t>(length);
    return true;
}

bool NopReader::expectStructure(std::uint64_t members)
{
    std::uint64_t count = 0;
    if (!readCount(nop::kStructure, count)) return false;
    // A differing count spends the reader, even though the header itself was well formed.
    return count == members || fail();
}

bool NopReader::readArray(std::uint64_t& elements)
{
    return readCount(nop::kArray, elements);
}

// Counts pairs, so the caller has two values to read for each.
bool NopReader::readMap(std::uint64_t& pairs)
{
    return readCount(nop::kMap, pairs);
}

// False leaves a working reader where it was, so the caller can go on to read a real value.
bool NopReader::takeEmpty()
{
    std::uint8_t prefix = 0;
    if (!peek(prefix) || prefix != nop::kEmpty) return false;
    ++at_;
    return true;
}

bool NopReader::skip()
{
    return skipAt(0);
}

// Only peeks at the prefix, because readCount and the nested calls take it themselves. The depth
// limit bounds the recursion on nested input.
bool NopReader::skipAt(int depth)
{
    std::uint8_t prefix = 0;
    if (depth >= kMaxDepth || !peek(prefix)) return fail();
    if (nop::isFixInt(prefix) || prefix == nop::kEmpty) {
        ++at_;
        return true;
    }
    if (const int bytes = nop::payloadBytes(prefix); bytes != 0) {
        std::uint64_t ignored = 0;
        ++at_;
        return little(bytes, ignored);
    }
    std::uint64_t count = 0;
    switch (prefix) {
    case nop::kF32:
    case nop::kF64: {
        std::uint64_t ignored = 0;
        ++at_;
        return little(prefix == nop::kF32 ? 4 : 8, ignored);
    }
    case nop::kString:
    case nop::kBinary:
        if (!readCount(prefix, count)) return false;
        at_ += static_cast<std::size_t>(count);
        return true;
    case nop::kStructure:
    case nop::kArray:
    case nop::kMap:
        if (!readCount(prefix, count)) return false;
        // Each pair is two values to skip; readCount's bound keeps the doubling from overflowing.
        if (prefix == nop::kMap) count *= 2;
        for (std::uint64_t i = 0; i < count; ++i)
            if (!skipAt(depth + 1)) return false;
        return true;
    case nop::kVariant:  // the alternative's index, then its value
    case nop::kHandle:   // the handle's type, then its reference
        ++at_;
        // Two values follow the prefix, and the second is tried only if the first was skipped.
        return skipAt(depth + 1) && skipAt(depth + 1);
    // The remaining prefixes have no known length, so there is no way to step over them.
    default: return fail();
    }
}

}  // namespace lirra::usbemu::firmware

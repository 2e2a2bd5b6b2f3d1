// Reads values in the host's record encoding (Libnop.hpp) by the host
// reader's rules: a field takes any form of its own family up to the
// field's width and nothing else (an unsigned field refuses I8..I64 and
// negative fixints, a signed one U8..U64; a float takes only F32, a double
// only F64, a bool only 00 and 01), and a structure's member count must
// match exactly. Pure and single-threaded.
#pragma once

#include "Libnop.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace lirra::usbemu::firmware {

// Reads values from a byte range it does not own. Every read returns
// whether it succeeded and leaves its output untouched when it did not.
// A failure is sticky: after the first one every read fails without
// looking at the bytes, so a decoder may read a whole record and check
// `ok()` once. No read goes past the range, and a length or count larger
// than what is left fails before anything is allocated.
class NopReader {
public:
    NopReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(data != nullptr ? size : 0) {}

    bool readU8(std::uint8_t& value) { return readInteger(value); }
    bool readU16(std::uint16_t& value) { return readInteger(value); }
    bool readU32(std::uint32_t& value) { return readInteger(value); }
    bool readU64(std::uint64_t& value) { return readInteger(value); }
    bool readI8(std::int8_t& value) { return readInteger(value); }
    bool readI16(std::int16_t& value) { return readInteger(value); }
    bool readI32(std::int32_t& value) { return readInteger(value); }
    bool readI64(std::int64_t& value) { return readInteger(value); }
    bool readF32(float& value);
    bool readF64(double& value);
    bool readBool(bool& value);
    bool readString(std::string& value);
    bool readBinary(std::vector<std::uint8_t>& value);

    // A structure header whose member count is exactly `members`.
    bool expectStructure(std::uint64_t members);
    // Headers that report their count; the values follow.
    bool readArray(std::uint64_t& elements);
    bool readMap(std::uint64_t& pairs);
    // An absent optional value: true (and consumed) when the next value is
    // Empty; false, consuming nothing and failing nothing, otherwise.
    bool takeEmpty();

    // Skips one value of any kind, nested ones included, at most
    // `kMaxDepth` levels deep. Fails on the kinds the host never sends
    // (tables, errors, extensions, reserved prefixes).
    static constexpr int kMaxDepth = 32;
    bool skip();

    bool ok() const { return ok_; }
    // Marks the reader spent: a decoder found a value it cannot take.
    // Returns false, for `return reader.fail();`.
    bool fail();
    std::size_t offset() const { return at_; }
    std::size_t remaining() const { return size_ - at_; }

private:
    template <typename T>
    bool readInteger(T& value)
    {
        constexpr int bytes = static_cast<int>(sizeof(T));
        if constexpr (std::is_signed_v<T>) {
            std::int64_t v = 0;
            if (!readSigned(bytes, v)) return false;
            value = static_cast<T>(v);
        } else {
            std::uint64_t v = 0;
            if (!readUnsigned(bytes, v)) return false;
            value = static_cast<T>(v);
        }
        return true;
    }
    bool next(std::uint8_t& prefix);  // takes the prefix byte
    bool peek(std::uint8_t& prefix) const;
    bool little(int bytes, std::uint64_t& value);
    bool readUnsigned(int maxBytes, std::uint64_t& value);
    bool readSigned(int maxBytes, std::int64_t& value);
    bool readCount(std::uint8_t kind, std::uint64_t& count);
    bool skipAt(int depth);

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace lirra::usbemu::firmware

// Appends values in the host's record encoding (Libnop.hpp). Pure and
// single-threaded; the encoders of frame records, control records and node
// properties build on it.
#pragma once

#include "Libnop.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lirra::usbemu::firmware {

// How an integer is written: the smallest form that holds the value (what
// the host writes), or always the prefix of the type's full width (a record
// whose size does not depend on its values).
enum class NopWidth { Smallest, Full };

class NopWriter {
public:
    void writeU8(std::uint8_t value, NopWidth width = NopWidth::Smallest) { writeUnsigned(value, 1, width); }
    void writeU16(std::uint16_t value, NopWidth width = NopWidth::Smallest) { writeUnsigned(value, 2, width); }
    void writeU32(std::uint32_t value, NopWidth width = NopWidth::Smallest) { writeUnsigned(value, 4, width); }
    void writeU64(std::uint64_t value, NopWidth width = NopWidth::Smallest) { writeUnsigned(value, 8, width); }
    void writeI8(std::int8_t value, NopWidth width = NopWidth::Smallest) { writeSigned(value, 1, width); }
    void writeI16(std::int16_t value, NopWidth width = NopWidth::Smallest) { writeSigned(value, 2, width); }
    void writeI32(std::int32_t value, NopWidth width = NopWidth::Smallest) { writeSigned(value, 4, width); }
    void writeI64(std::int64_t value, NopWidth width = NopWidth::Smallest) { writeSigned(value, 8, width); }
    void writeF32(float value);
    void writeF64(double value);
    void writeBool(bool value);
    void writeString(const std::string& value);
    void writeBinary(const std::uint8_t* data, std::size_t size);
    // Headers: the values (members, elements, key/value pairs) follow.
    void writeStructure(std::uint64_t members);
    void writeArray(std::uint64_t elements);
    void writeMap(std::uint64_t pairs);
    void writeEmpty();  // an absent optional value

    const std::vector<std::uint8_t>& bytes() const { return out_; }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    // `bytes` is the width of the value's type.
    void writeUnsigned(std::uint64_t value, int bytes, NopWidth width);
    void writeSigned(std::int64_t value, int bytes, NopWidth width);
    void put(std::uint8_t prefix, std::uint64_t value, int bytes);

    std::vector<std::uint8_t> out_;
};

}  // namespace lirra::usbemu::firmware

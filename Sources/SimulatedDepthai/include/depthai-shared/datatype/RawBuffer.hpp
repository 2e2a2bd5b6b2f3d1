#pragma once

#include <cstdint>
#include <vector>

#include "depthai-shared/datatype/DatatypeEnum.hpp"

namespace dai {

// A point in time as seconds and nanoseconds of a monotonic clock.
struct Timestamp {
    int64_t sec = 0;
    int64_t nsec = 0;
};

// Wire form of a message: its payload bytes plus metadata. Polymorphic; the
// derived raw types carry the metadata of their message type.
struct RawBuffer {
    std::vector<std::uint8_t> data;
    Timestamp ts;
    Timestamp tsDevice;
    int64_t sequenceNum = 0;

    RawBuffer() = default;
    RawBuffer(const RawBuffer&) = default;
    RawBuffer& operator=(const RawBuffer&) = default;
    virtual ~RawBuffer();
    virtual DatatypeEnum getType() const;
};

}  // namespace dai

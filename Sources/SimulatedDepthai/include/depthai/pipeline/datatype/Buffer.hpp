#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "depthai-shared/datatype/RawBuffer.hpp"
#include "depthai/pipeline/datatype/ADatatype.hpp"

namespace dai {

// The host clock that message timestamps refer to.
using Clock = std::chrono::steady_clock;

// A message carrying a byte payload, a timestamp and a sequence number.
class Buffer : public ADatatype {
    std::shared_ptr<RawBuffer> serialize() const override;

 public:
    Buffer();
    explicit Buffer(std::shared_ptr<RawBuffer> ptr);
    ~Buffer() override;

    // The payload, writable through a const message (as the wire form is
    // shared).
    std::vector<std::uint8_t>& getData() const;
    void setData(const std::vector<std::uint8_t>& data);
    void setData(std::vector<std::uint8_t>&& data);

    // Capture time on the host's steady clock (Clock::now() domain).
    std::chrono::time_point<std::chrono::steady_clock, std::chrono::steady_clock::duration> getTimestamp() const;
    // Capture time on the device's own monotonic clock.
    std::chrono::time_point<std::chrono::steady_clock, std::chrono::steady_clock::duration> getTimestampDevice() const;
    int64_t getSequenceNum() const;

    Buffer& setTimestamp(std::chrono::time_point<std::chrono::steady_clock, std::chrono::steady_clock::duration> timestamp);
    Buffer& setTimestampDevice(std::chrono::time_point<std::chrono::steady_clock, std::chrono::steady_clock::duration> timestamp);
    Buffer& setSequenceNum(int64_t sequenceNum);
};

}  // namespace dai

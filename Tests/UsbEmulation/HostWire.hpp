// The host's side of the XLink wire, for tests of the emulated cameras'
// firmware: events sent as the real host sends them (a header, then its
// payload as a transfer of its own), and what the device sends split back
// into events.
#pragma once

#include "CameraFirmware.hpp"
#include "XLinkWire.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lirra::usbemu::testing {

using xlink::EventHeader;

inline std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

inline EventHeader header(std::int32_t id, std::int32_t type, const std::string& stream, std::uint32_t streamId,
                          std::uint32_t size) {
    EventHeader h;
    h.id = id;
    h.type = type;
    h.streamName = stream;
    h.streamId = streamId;
    h.size = size;
    return h;
}

// Feeds one host event (header, then payload as its own transfer, as the
// host sends them).
inline void hostSends(CameraFirmware& firmware, const EventHeader& h, const std::vector<std::uint8_t>& payload = {}) {
    const auto bytes = xlink::encode(h);
    firmware.hostWrote(bytes.data(), bytes.size());
    if (!payload.empty()) firmware.hostWrote(payload.data(), payload.size());
}

// Splits what the device has to send into events (a WRITE_REQ carries its
// payload after the header).
inline std::vector<std::pair<EventHeader, std::vector<std::uint8_t>>> deviceSends(CameraFirmware& firmware) {
    std::vector<std::uint8_t> bytes = firmware.take(firmware.pending());
    std::vector<std::pair<EventHeader, std::vector<std::uint8_t>>> events;
    std::size_t at = 0;
    while (at + xlink::kHeaderSize <= bytes.size()) {
        EventHeader h = xlink::decode(&bytes[at]);
        at += xlink::kHeaderSize;
        std::vector<std::uint8_t> payload;
        if (h.type == xlink::kWriteReq) {
            payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + h.size));
            at += h.size;
        }
        events.emplace_back(h, payload);
    }
    EXPECT_EQ(at, bytes.size()) << "a partial event was left";
    return events;
}

}  // namespace lirra::usbemu::testing

// What a camera's ROM finds of the host's board configuration at the start
// of an uploaded image: depthai-core prepends it as a preboot header
// (core:src/utility/Resources.cpp:383-436): "MA2x", four 9-byte register
// writes, 0x8A, the load address 0x78010000, the length in words, the magic
// 0x21EA17E6, a djb2 checksum and the byte length of the payload, then the
// libnop BoardConfig (shared:include/depthai-shared/device/BoardConfig.hpp:
// 164-182), padded to whole words. The ROM reads the host's USB speed limit
// from it, the firmware it boots its watchdog. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lirra::usbemu::firmware {

// The board configuration's watchdog fields; absent unless the host set
// DEPTHAI_WATCHDOG / DEPTHAI_WATCHDOG_INITIAL_DELAY (core:src/device/
// DeviceBase.cpp:804-836).
struct BoardWatchdog {
    std::optional<std::uint32_t> timeoutMs;       // 0: the watchdog is off
    std::optional<std::uint32_t> initialDelayMs;  // grace before the first keepalive
};

// What the emulation honours of a preboot header.
struct PrebootHeader {
    // board.usb.maxSpeed, depthai-core's UsbSpeed code (UNKNOWN 0 … SUPER_PLUS 5).
    int maxUsbSpeed = 0;
    BoardWatchdog watchdog;
    std::size_t headerSize = 0;  // where the firmware proper starts
};

// The header's fields, or nullopt when `data` (the first bulk transfer of an
// upload) does not start with a well-formed preboot header: wrong magic, a
// length past the transfer or its word count, a checksum that does not
// match, or a payload that is not a BoardConfig of 18 members whose usb
// member reads.
std::optional<PrebootHeader> readPrebootHeader(const std::uint8_t* data, std::size_t size);

// The timeout the firmware runs with when the configuration leaves it
// absent: the host's own USB figure (shared:include/depthai-shared/xlink/
// XLinkConstants.hpp:20), which the device's watchdog has always used.
constexpr std::uint32_t kDefaultWatchdogMs = 1500;

}  // namespace lirra::usbemu::firmware

// The board configuration the host puts in front of the firmware image it
// uploads to a camera in USB ROM boot: the "MA2x" preboot header (its
// 40 bytes of watchdog register writes, then a block of 32-bit words for
// the firmware: magic, word count, magic, djb2 checksum and length of a
// libnop BoardConfig), as depthai-core v2.32's getDeviceFirmware writes it.
// The ROM reads only what the emulation honours: the USB speed limit.
// Pure, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lirra::usbemu {

struct BoardConfigHeader {
    // board.usb.maxSpeed, depthai-core's UsbSpeed code (UNKNOWN 0 … SUPER_PLUS 5).
    int maxUsbSpeed = 0;
    std::size_t headerSize = 0;  // where the firmware proper starts
};

// The header at the start of an upload's first transfer; nullopt when the
// bytes do not start with one, it is cut short, its checksum does not hold
// or its BoardConfig does not read (an image without a board configuration).
std::optional<BoardConfigHeader> readBoardConfigHeader(const std::uint8_t* data, std::size_t size);

}  // namespace lirra::usbemu

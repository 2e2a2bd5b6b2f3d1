#pragma once

#include <cstdint>
#include <string>

#include "depthai-shared/common/UsbSpeed.hpp"

namespace dai {

// Board-level settings that travel to the device in the preboot header of the
// firmware image.
struct BoardConfig {
    struct USB {
        std::uint16_t vid = 0x03e7, pid = 0xf63b;
        std::uint16_t flashBootedVid = 0x03e7, flashBootedPid = 0xf63d;
        UsbSpeed maxSpeed = UsbSpeed::SUPER;
        std::string productName, manufacturer;
    };
    USB usb;
};

}  // namespace dai

// The sysfs `descriptors` attribute of an emulated device and the checks on
// its description. Pure functions, no testbed.
#pragma once

#include "lirra/usbemu/EmulatedUsbBus.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace lirra::usbemu::detail {

constexpr std::uint8_t kSerialIndex = 3;

constexpr std::uint8_t kDescDevice = 0x01;
constexpr std::uint8_t kDescConfig = 0x02;
constexpr std::uint8_t kDescString = 0x03;
constexpr std::uint8_t kDescInterface = 0x04;
constexpr std::uint8_t kDescEndpoint = 0x05;

constexpr std::uint8_t kBulkOut = 0x01;
constexpr std::uint8_t kBulkIn = 0x81;
constexpr std::uint16_t kBulkPacketSize = 512;
constexpr std::uint16_t kSuperBulkPacketSize = 1024;
constexpr std::uint8_t kDescSsEndpointCompanion = 0x30;
constexpr std::uint8_t kCompanionSize = 6;
constexpr std::uint8_t kSuperBulkMaxBurst = 15;  // bursts of 16 packets

// The kernel's sysfs `descriptors` layout: device descriptor followed by the
// one configuration in full, every alternate setting as its own interface
// descriptor directly after the previous one.
std::vector<std::uint8_t> buildDescriptors(const UsbDeviceDescription& description);
// Upper-case hex digits, as umockdev's `H:` records take them.
std::string hex(const std::vector<std::uint8_t>& bytes);
// Throws std::invalid_argument for a malformed description.
void validate(const UsbDeviceDescription& description);

}  // namespace lirra::usbemu::detail

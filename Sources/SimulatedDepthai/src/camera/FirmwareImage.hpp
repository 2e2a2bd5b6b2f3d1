// The firmware image the device side boots: a preboot header with the board
// configuration, then the firmware body (DEPTHAI_DEVICE_BINARY's file when
// set, else deterministic filler of a realistic size).
#pragma once

#include <cstdint>
#include <vector>

#include "depthai/device/DeviceBase.hpp"

namespace lirra::sim::detail {

// With 'embedded' false (a build without bundled firmware and no
// DEPTHAI_DEVICE_BINARY) only the preboot header. Throws when
// DEPTHAI_DEVICE_BINARY names a file that cannot be read.
std::vector<std::uint8_t> firmwareImage(const dai::DeviceBase::Config& config, bool embedded);

}  // namespace lirra::sim::detail

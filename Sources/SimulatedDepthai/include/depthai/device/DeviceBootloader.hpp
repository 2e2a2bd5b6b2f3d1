#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "depthai/utility/Path.hpp"
#include "depthai/xlink/XLinkConnection.hpp"

namespace dai {
namespace bootloader {

enum class Type : std::int32_t { AUTO = -1, USB = 0, NETWORK = 1 };

}  // namespace bootloader

// A connection to a device's bootloader. Constructing it connects to a device
// in BOOTLOADER state, first boots one in UNBOOTED state (embedded USB
// bootloader) or FLASH_BOOTED state (jump to the bootloader), and looks one up
// by name or MX id when the state is ANY. Any other state, BOOTED included,
// throws std::runtime_error("Device not in UNBOOTED, BOOTLOADER or
// FLASH_BOOTED state"). Destruction closes the connection.
class DeviceBootloader {
 public:
    using Type = dai::bootloader::Type;

    explicit DeviceBootloader(const DeviceInfo& devInfo);
    // Defined (specialised) for bool only, so that the literal 0 does not
    // select it.
    template <typename T, std::enable_if_t<std::is_same<T, bool>::value, bool> = true>
    DeviceBootloader(const DeviceInfo& devInfo, T allowFlashingBootloader);
    DeviceBootloader(const DeviceInfo& devInfo, Type type, bool allowFlashingBootloader = false);
    DeviceBootloader(const DeviceInfo& devInfo, const dai::Path& pathToBootloader, bool allowFlashingBootloader = false);
    DeviceBootloader(std::string nameOrDeviceId, bool allowFlashingBootloader = false);
    DeviceBootloader() = delete;
    DeviceBootloader(const DeviceBootloader&) = delete;
    DeviceBootloader& operator=(const DeviceBootloader&) = delete;
    ~DeviceBootloader();

    // Asks the device to reboot into the USB ROM boot mode (it leaves the bus
    // and comes back UNBOOTED); then reads the bootloader stream until the
    // link drops, swallowing the read's failure. A device that ignores the
    // request keeps the call blocked until close() is called from another
    // thread (or the device leaves the bus). Throws
    // std::runtime_error("Error trying to connect to device") when the request
    // cannot be sent.
    void bootUsbRomBootloader();
    // Boots the given firmware from RAM; the device comes back BOOTED.
    void bootMemory(const std::vector<uint8_t>& fw);

    void close();
    bool isClosed() const;
    DeviceInfo getDeviceInfo() const;

    // The simulated bootloader connection behind this object.
    struct Impl;

 private:
    void init(const DeviceInfo& devInfo, bool allowFlashingBootloader);
    std::shared_ptr<Impl> pimpl;
};

}  // namespace dai

// Emulated USB devices that the real libusb-1.0 enumerates, opens and reads
// descriptors from, without hardware, root or kernel modules. Backed by a
// umockdev testbed; it only works while the process runs with umockdev's
// LD_PRELOAD library loaded (see ensurePreload).
//
// The testbed is process-global ($UMOCKDEV_DIR): at most one EmulatedUsbBus
// exists at a time, and it should be created before other threads start.
#pragma once

#include "lirra/scenario/UsbLink.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lirra::usbemu {

namespace detail {
struct DeviceBehaviour;  // firmware of an emulated camera (library-internal)
}

// True when umockdev's preload library is active in this process, i.e. /sys
// and /dev lookups can be redirected into a testbed.
bool preloadActive();

// For test and tool entry points: when the preload is not active, re-exec the
// current executable (/proc/self/exe) with LD_PRELOAD extended by
// libumockdev-preload.so.0 (placing a loaded sanitizer runtime first, which
// ASan requires). Returns normally only when the preload is already active,
// or when re-exec is impossible (then preloadActive() stays false).
void ensurePreload(int argc, char** argv);

// One emulated device. Each interface lists the class codes of its alternate
// settings in order; index 0 is the first (default) alternate setting.
struct UsbDeviceDescription {
    std::string port = "1";  // USB port path, e.g. "1" or "2.1" (bus 1)
    std::uint16_t vendorId = 0x03E7;
    std::uint16_t productId = 0xF63B;
    std::optional<std::string> serialNumber;  // nullopt: iSerialNumber is 0
    std::vector<std::vector<std::uint8_t>> interfaces;
    // Interface 0, alternate setting 0 gets the two bulk endpoints an XLink
    // connection uses: 0x01 OUT and 0x81 IN, of the speed's packet size.
    bool bulkEndpoints = false;
    // The negotiated speed, as sysfs `speed` and the descriptors show it:
    // at high speed bcdUSB 0x0200 (0x0210 for a SuperSpeed-capable device),
    // ep0 64 bytes, bulk 512; at SuperSpeed and SuperSpeed+ bcdUSB 0x0320,
    // ep0 2^9, bulk 1024, each endpoint followed by its SuperSpeed companion.
    lirra::scenario::UsbSpeed speed = lirra::scenario::UsbSpeed::High;
    bool superSpeedCapable = false;
    // Held by another process: every claim of its interfaces fails with
    // EBUSY (a camera the simulated bus has booted for someone else).
    bool claimedElsewhere = false;
};

// Class codes used by the cameras.
constexpr std::uint8_t kAudioClass = 0x01;
constexpr std::uint8_t kVideoClass = 0x0E;
constexpr std::uint8_t kVendorClass = 0xFF;

class EmulatedUsbBus {
public:
    // Creates the testbed. Throws std::runtime_error when the preload is not
    // active, so nothing ever probes the real /sys and /dev by accident.
    // Holds one libusb context for its lifetime, which keeps libusb's udev
    // monitor open while other code creates and destroys contexts.
    EmulatedUsbBus();
    ~EmulatedUsbBus();
    EmulatedUsbBus(const EmulatedUsbBus&) = delete;
    EmulatedUsbBus& operator=(const EmulatedUsbBus&) = delete;

    // Adds a device; returns its id. Thread-safe. Throws
    // std::invalid_argument for a malformed description or a port already in use.
    int add(const UsbDeviceDescription& description);
    // The same, with what the device answers on its bulk endpoints and to
    // the jump request (see EmulatedCameras).
    int add(const UsbDeviceDescription& description, std::shared_ptr<detail::DeviceBehaviour> behaviour);
    // Removes a device added earlier; unknown ids are ignored. Thread-safe.
    // Handles opened on it before then fail with ENODEV, as when unplugged.
    void remove(int id);
    // Removes every device.
    void clear();

    // How many times the serial-number string of a device was read through
    // control transfers, and the ids in the order their serials were read.
    // Removed devices keep their counts.
    int serialReads(int id) const;
    std::vector<int> serialReadOrder() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lirra::usbemu

#include "StockFirmwareProbe.hpp"

#include <libusb.h>

#include <cstdint>
#include <cstring>
#include <mutex>

namespace lirra {
namespace {

constexpr std::uint16_t kCameraVendorId = 0x03E7;
constexpr int kSerialBufferSize = 64;  // at most 63 characters plus NUL
constexpr std::uint8_t kAudioInterfaceClass = 0x01;
constexpr std::uint8_t kVideoInterfaceClass = 0x0E;

// One probe at a time in the process: the caller's thread holds this lock
// for the whole probe (context, list, opens, closes, exit). On hardware it
// costs a few milliseconds of waiting. Under umockdev's preload (the
// emulated bus of the tests and of `lirra exec`) it is what keeps the
// process alive: the preload keeps a fixed table of the device nodes open in
// the process (descriptor -> its connection to the emulation) and changes it
// in open() and close() without a lock, so two threads opening nodes at once
// can take the same entry; a record is then lost (its connection leaks) or
// belongs to the wrong descriptor, and a later close frees it under a thread
// still talking through it (an abort on EBADF, a double free). The probe is
// the only code of the library that opens device nodes (depthai-core's
// XLink, in the build against the real depthai-core, opens its own).
std::mutex& probeMutex() {
    static std::mutex mutex;
    return mutex;
}

// Both classes in the first alternate setting of some interface of the active
// configuration; the configuration is freed before returning.
bool showsStockSignature(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    // Fails for an unconfigured device, for example; there is then no descriptor to free.
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS) return false;
    bool audio = false;
    bool video = false;
    for (std::uint8_t i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (interface.num_altsetting < 1) continue;
        const std::uint8_t cls = interface.altsetting[0].bInterfaceClass;
        // The two classes may sit on different interfaces in any order: classes 0x0E, 0x0E, 0x01
        // pass at the third.
        audio = audio || cls == kAudioInterfaceClass;
        video = video || cls == kVideoInterfaceClass;
    }
    libusb_free_config_descriptor(config);
    return audio && video;
}

// The open handle's serial-number string equals the MX id byte for byte.
bool serialMatches(libusb_device_handle* handle, std::uint8_t serialIndex, const std::string& mxid) {
    unsigned char serial[kSerialBufferSize];
    std::memset(serial, 0, sizeof serial);
    // The result is a byte count or a negative error, so an empty serial is rejected too and an
    // empty `mxid` matches nothing.
    if (libusb_get_string_descriptor_ascii(handle, serialIndex, serial, kSerialBufferSize) < 1) return false;
    const std::size_t length = strnlen(reinterpret_cast<const char*>(serial), sizeof serial);
    // Lengths are compared first, which keeps memcmp inside both buffers: a 3-character serial
    // fails against a 4-character id.
    return length == mxid.size() && std::memcmp(serial, mxid.data(), length) == 0;
}

// One device of the walk; every handle is closed before returning.
bool deviceQualifies(libusb_device* device, const std::string& mxid) {
    libusb_device_descriptor descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
    if (descriptor.idVendor != kCameraVendorId) return false;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != LIBUSB_SUCCESS) return false;
    bool result = false;
    // Index 0 means the device has no serial-number string.
    if (descriptor.iSerialNumber != 0 && serialMatches(handle, descriptor.iSerialNumber, mxid))
        result = showsStockSignature(device);
    libusb_close(handle);
    return result;
}

}  // namespace

bool looksLikeStockR5(const std::string& mxid) noexcept {
    const std::lock_guard<std::mutex> lock(probeMutex());
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) return false;

    bool result = false;
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context, &devices);
    for (ssize_t i = 0; i < count && !result; ++i) result = deviceQualifies(devices[i], mxid);
    if (devices != nullptr) libusb_free_device_list(devices, 1);
    libusb_exit(context);
    return result;
}

}  // namespace lirra

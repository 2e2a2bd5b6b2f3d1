/*
 * Looks at the USB bus through libusb, beside the library's own listing, to explain why a camera
 * is missing or cannot be opened. Both probes walk the device list, pass over other vendors by
 * descriptor and open what remains; one counts refused opens, the other tries to claim an
 * interface. Each probe has its own libusb context and releases it before returning, so calls
 * share no state. The notice combines the first probe's counts with the number of cameras the
 * caller listed.
 */
#include "UsbNotice.hpp"

#include <libusb.h>

#include <string>

namespace lirra::tool {

namespace {
constexpr std::uint16_t kCameraVendorId = 0x03E7;
constexpr const char* kUdevRule = "60-lirra.rules";
}  // namespace

UsbCameraCount cameraDevicesOnUsb() {
    UsbCameraCount count;
    libusb_context* context = nullptr;
    // An early return leaves onBus at -1, which is below any listed count, so no hint follows.
    if (libusb_init(&context) != LIBUSB_SUCCESS) return count;
    libusb_device** devices = nullptr;
    const ssize_t listed = libusb_get_device_list(context, &devices);
    // A negative result is a libusb error code: onBus then stays -1 and the loop does not run,
    // while 0 means the bus was read.
    count.onBus = listed < 0 ? -1 : 0;
    for (ssize_t i = 0; i < listed; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(devices[i], &descriptor) != LIBUSB_SUCCESS ||
            descriptor.idVendor != kCameraVendorId)
            continue;
        ++count.onBus;
        // The open is what XLink does first; only a refused one is a
        // permission problem (a busy or vanished device fails otherwise).
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(devices[i], &handle);
        if (opened == LIBUSB_ERROR_ACCESS) ++count.refused;
        if (handle != nullptr) libusb_close(handle);
    }
    // The 1 also drops the list's reference on each device; this has to happen before libusb_exit.
    if (devices != nullptr) libusb_free_device_list(devices, 1);
    libusb_exit(context);
    return count;
}

bool heldByAnotherProcess(const std::string& mxid) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) return false;
    bool held = false;
    libusb_device** devices = nullptr;
    const ssize_t listed = libusb_get_device_list(context, &devices);
    for (ssize_t i = 0; i < listed && !held; ++i) {
        libusb_device_descriptor descriptor{};
        // Index 0 means the device has no serial string, so it could not be matched to an MX id.
        if (libusb_get_device_descriptor(devices[i], &descriptor) != LIBUSB_SUCCESS ||
            descriptor.idVendor != kCameraVendorId || descriptor.iSerialNumber == 0)
            continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(devices[i], &handle) != LIBUSB_SUCCESS) continue;
        unsigned char serial[64] = {};
        // Reading the string needs the open handle; a result of 0 or less is an empty string or an
        // error and counts as no match.
        if (libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial, sizeof serial) > 0 &&
            mxid == reinterpret_cast<const char*>(serial)) {
            // The claim is only a test: when it succeeds it is given back at once, so this process
            // does not keep the interface.
            const int claimed = libusb_claim_interface(handle, 0);
            if (claimed == LIBUSB_SUCCESS) libusb_release_interface(handle, 0);
            held = claimed == LIBUSB_ERROR_BUSY;
        }
        libusb_close(handle);
    }
    if (devices != nullptr) libusb_free_device_list(devices, 1);
    libusb_exit(context);
    return held;
}

bool reportUnlistedCameras(int listed, std::FILE* out) {
#if defined(__linux__)
    const UsbCameraCount count = cameraDevicesOnUsb();
    // With 1 camera listed, 3 on the bus and 1 refused, 3 > 1 and 1 > 0, so the notice is printed
    // and speaks of 1 device.
    if (!permissionHintApplies(listed, count)) return false;
    const int refused = count.refused;
    std::fprintf(out,
                 "lirra: %d camera device%s (USB vendor 03e7) on the USB bus %s not listed: this user may not open "
                 "%s. Install the udev rule %s (shipped with lirra) into /etc/udev/rules.d/, run "
                 "'sudo udevadm control --reload-rules && sudo udevadm trigger' and plug the camera in again.\n",
                 refused, refused == 1 ? "" : "s", refused == 1 ? "is" : "are", refused == 1 ? "it" : "them",
                 kUdevRule);
    std::fflush(out);
    return true;
#else
    (void)listed;
    (void)out;
    return false;
#endif
}

}  // namespace lirra::tool

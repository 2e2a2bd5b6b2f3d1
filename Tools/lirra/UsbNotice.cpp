#include "UsbNotice.hpp"

#include <libusb.h>

#include <string>

namespace lirra::tool {

namespace {
constexpr std::uint16_t kCameraVendorId = 0x03E7;
constexpr const char* kUdevRule = "60-lirra.rules";
}  // namespace

int cameraDevicesOnUsb() {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) return -1;
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context, &devices);
    int cameras = count < 0 ? -1 : 0;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(devices[i], &descriptor) == LIBUSB_SUCCESS &&
            descriptor.idVendor == kCameraVendorId)
            ++cameras;
    }
    if (devices != nullptr) libusb_free_device_list(devices, 1);
    libusb_exit(context);
    return cameras;
}

bool reportUnlistedCameras(int listed, std::FILE* out) {
#if defined(__linux__)
    const int onUsb = cameraDevicesOnUsb();
    if (onUsb <= listed) return false;
    const int unlisted = onUsb - listed;
    std::fprintf(out,
                 "lirra: %d camera device%s (USB vendor 03e7) on the USB bus %s not listed: most likely this user may "
                 "not open %s. Install the udev rule %s (shipped with lirra) into /etc/udev/rules.d/, run "
                 "'sudo udevadm control --reload-rules && sudo udevadm trigger' and plug the camera in again.\n",
                 unlisted, unlisted == 1 ? "" : "s", unlisted == 1 ? "is" : "are", unlisted == 1 ? "it" : "them",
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

// Cameras on the USB bus that the library's listing left out because this
// user may not open them: on Linux, for want of the udev rule that gives
// users access to vendor 03E7. A camera that is merely busy, unreadable or
// in a state XLink skips is not a permission problem and gets no hint.
#pragma once

#include <cstdio>
#include <string>

namespace lirra::tool {

// Vendor 03E7 devices on the USB bus (read from the device descriptors,
// which need no permission), and how many of them this user may not open
// (libusb refuses the open with LIBUSB_ERROR_ACCESS). onBus is -1 when the
// bus cannot be read.
struct UsbCameraCount {
    int onBus = -1;
    int refused = 0;
};
UsbCameraCount cameraDevicesOnUsb();

// Whether the udev-rule hint applies: the listing left cameras out and
// permissions are the cause (at least one camera device refused this user).
inline bool permissionHintApplies(int listed, const UsbCameraCount& count) {
    return count.onBus > listed && count.refused > 0;
}

// Whether another process holds the camera whose USB serial is `mxid`: the
// kernel refuses this process's claim of its interface 0 (EBUSY). Any other
// outcome (no such device, no permission, claimed and released) is false.
bool heldByAnotherProcess(const std::string& mxid);

// The words the tool adds to a camera held so.
inline constexpr const char* kInUseByAnotherProcess = "in use by another process";

// Prints on `out` that cameras were left out for want of permission and
// names the udev rule that fixes it, when permissionHintApplies. Returns
// whether it printed. Linux only (elsewhere nothing is printed).
bool reportUnlistedCameras(int listed, std::FILE* out);

}  // namespace lirra::tool

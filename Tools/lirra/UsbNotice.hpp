// Cameras on the USB bus that the library's listing left out: XLink leaves
// out devices it cannot use, on Linux mostly for want of the udev rule that
// gives users access to vendor 03E7.
#pragma once

#include <cstdio>

namespace lirra::tool {

// Vendor 03E7 devices on the USB bus (read from the device descriptors, which
// need no permission); -1 when the bus cannot be read.
int cameraDevicesOnUsb();

// When more camera devices are on the USB bus than `listed`, prints on `out`
// that they were left out and names the udev rule that fixes it. Returns
// whether it printed. Linux only (elsewhere nothing is printed).
bool reportUnlistedCameras(int listed, std::FILE* out);

}  // namespace lirra::tool

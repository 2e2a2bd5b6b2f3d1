// Who holds a booted camera: the claim of its interface 0, asked of the
// kernel through libusb, tells a camera another live process streams from
// (the kernel refuses a second claim with EBUSY, drivers/usb/core/devio.c
// claimintf) from one a process left booted when it ended (its claim went
// with its files). Runs on the caller's thread; keeps no state.
#pragma once

#include <string>

namespace lirra {

enum class CameraClaim {
    Free,     // nobody holds it: claimed and released again at once
    InUse,    // another process holds it (LIBUSB_ERROR_BUSY)
    Unknown,  // no such USB device, or it could not be opened or claimed
};

// The claim of the vendor-03E7 device whose serial number is `mxid`
// exactly. Never throws, never logs, never records an error.
CameraClaim probeCameraClaim(const std::string& mxid) noexcept;

// The texts of the two cases, for the last error and the boot log.
std::string inUseText(const std::string& mxid);
std::string leftBootedText(const std::string& mxid);

// How long lirra_open waits for a camera left booted by an ended process to
// reset (its watchdog, 1.5 s after the last keepalive with depthai-core's
// defaults) and come back in its power-on state.
constexpr double kLeftBootedResetSeconds = 10.0;

// Polls (as the lookups do) until the camera `mxid` is listed in a state
// the open sequence can walk: another XLink state than booted, or booted
// with its stock webcam firmware. False after kLeftBootedResetSeconds.
// Enumeration errors reach the caller.
bool waitForWatchdogReset(const std::string& mxid);

}  // namespace lirra

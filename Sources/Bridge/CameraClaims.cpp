// The claim probe of a booted camera and the wait for a left camera's
// reset (see CameraClaims.hpp).
#include "CameraClaims.hpp"

#include "DeviceDiscovery.hpp"
#include "StockFirmwareProbe.hpp"

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace lirra {
namespace {

constexpr std::uint16_t kCameraVendorId = 0x03E7;
// The terminating zero takes one byte, so at most 63 characters of a serial are read.
constexpr int kSerialBufferSize = 64;

// Index 0 means the device has no serial string. Lengths are compared before bytes, so a serial
// that merely begins with mxid does not match.
bool serialIs(libusb_device_handle* handle, std::uint8_t index, const std::string& mxid) {
    unsigned char serial[kSerialBufferSize];
    std::memset(serial, 0, sizeof serial);
    if (index == 0 || libusb_get_string_descriptor_ascii(handle, index, serial, kSerialBufferSize) < 1) return false;
    const std::size_t length = strnlen(reinterpret_cast<const char*>(serial), sizeof serial);
    return length == mxid.size() && std::memcmp(serial, mxid.data(), length) == 0;
}

// One device: Unknown unless it is the camera; the handle is closed (and
// with it any claim) before returning.
CameraClaim claimOf(libusb_device* device, const std::string& mxid, bool& matched) {
    // The descriptor is read without opening the device, so devices of other vendors are never
    // opened.
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS || descriptor.idVendor != kCameraVendorId)
        return CameraClaim::Unknown;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != LIBUSB_SUCCESS) return CameraClaim::Unknown;
    CameraClaim claim = CameraClaim::Unknown;
    if (serialIs(handle, descriptor.iSerialNumber, mxid)) {
        // Set before the claim is tried, so the caller's search ends at this camera even when the
        // result stays Unknown.
        matched = true;
        const int result = libusb_claim_interface(handle, 0);
        if (result == LIBUSB_SUCCESS) {
            // The claim was only a question; it is given back at once so that the camera can be
            // opened afterwards.
            libusb_release_interface(handle, 0);
            claim = CameraClaim::Free;
        } else if (result == LIBUSB_ERROR_BUSY) {
            claim = CameraClaim::InUse;
        }
    }
    libusb_close(handle);
    return claim;
}

}  // namespace

CameraClaim probeCameraClaim(const std::string& mxid) noexcept {
    // A private context keeps this probe apart from any other libusb use in the process.
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) return CameraClaim::Unknown;
    CameraClaim claim = CameraClaim::Unknown;
    libusb_device** devices = nullptr;
    // On failure count is negative and devices stays null: the loop is skipped and the result is
    // Unknown.
    const ssize_t count = libusb_get_device_list(context, &devices);
    bool matched = false;
    for (ssize_t i = 0; i < count && !matched; ++i) claim = claimOf(devices[i], mxid, matched);
    // The 1 also drops the list's device references, which must happen before the context is
    // closed.
    if (devices != nullptr) libusb_free_device_list(devices, 1);
    libusb_exit(context);
    return claim;
}

std::string inUseText(const std::string& mxid) {
    return "camera " + mxid + " is in use by another process";
}

std::string leftBootedText(const std::string& mxid) {
    return "camera " + mxid + " was left booted by a process that ended - waiting for it to reset";
}

bool waitForWatchdogReset(const std::string& mxid) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(kLeftBootedResetSeconds));
    // The deadline is tested only between polls, so a slow enumeration can overrun it.
    while (Clock::now() < deadline) {
        const auto started = Clock::now();
        for (const dai::DeviceInfo& info : enumerateCameras()) {
            // A camera missing from the list, as in mid-reset, just leads to another poll.
            if (info.getMxId() != mxid) continue;
            // Camera mode shares the booted state: its USB interfaces tell.
            if (info.state != X_LINK_BOOTED || looksLikeStockR5(mxid)) return true;
        }
        // Counted from the poll's start: an enumeration longer than kLookupPoll is followed by the
        // next without a pause.
        std::this_thread::sleep_until(started + kLookupPoll);
    }
    return false;
}

}  // namespace lirra

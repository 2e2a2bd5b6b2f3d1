// Boot steps shared by the device, bootloader and XLink calls. All run on the
// caller's thread with the bus lock held; the waits release it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "world/Bus.hpp"

namespace lirra::sim::detail {

// "Failed to find device (<DeviceInfo>), error message: X_LINK_DEVICE_NOT_FOUND"
[[noreturn]] void throwNotFound(const dai::DeviceInfo& info);

// True when the camera is the one 'info' names: by MX id when it has one,
// else by name.
bool matches(const Camera& cam, const dai::DeviceInfo& info);

// Waits up to 'timeout' (already scaled) for a camera on the bus for which
// pred(camera) holds; the first in bus order, nullptr when none appears.
template <class Pred>
std::shared_ptr<Camera> waitForCameraWhere(Bus& bus, std::unique_lock<std::mutex>& lock, SteadyClock::duration timeout, Pred pred) {
    std::shared_ptr<Camera> found;
    bus.waitUntil(lock, SteadyClock::now() + timeout, [&] {
        found = bus.findOnBus(pred);
        return found != nullptr;
    });
    return found;
}

// Waits up to 'timeout' (already scaled) for the camera 'info' names to be on
// the bus in 'state'; nullptr when it does not appear.
std::shared_ptr<Camera> waitForCamera(Bus& bus, std::unique_lock<std::mutex>& lock, const dai::DeviceInfo& info, CamState state, SteadyClock::duration timeout);
// Waits for this camera to reach 'state'; false when it did not (or left the bus
// for good).
bool waitForCameraState(Bus& bus, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Camera>& cam, CamState state, SteadyClock::duration timeout);

// Uploads the firmware into a camera in UNBOOTED or BOOTLOADER state (uploadMs)
// and waits for it to come back running it (off the bus for bootMs). Throws
// the uploadFails text, or the not-found text when the camera is lost. With
// only the preboot header to send (firmwareEmbedded false) the camera never
// comes back: "Failed to find device after booting, ..." once the bootup
// timeout has passed.
void uploadAndBoot(Bus& bus, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Camera>& cam, const dai::DeviceInfo& info);

// Whether getEmbeddedDeviceBinary gives a whole image: false for a build
// without bundled firmware (scenario embeddedFirmwareMissing) unless
// DEPTHAI_DEVICE_BINARY names one. Caller holds the bus lock.
bool firmwareEmbedded(const Bus& bus);

}  // namespace lirra::sim::detail

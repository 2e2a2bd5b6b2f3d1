// Boot steps shared by the device, bootloader and XLink calls. All run on the
// caller's thread with the bus lock held; the waits release it.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "world/Bus.hpp"

namespace lirra::sim::detail {

// "Failed to find device (<DeviceInfo>), error message: X_LINK_DEVICE_NOT_FOUND"
[[noreturn]] void throwNotFound(const dai::DeviceInfo& info);

// True when the camera is the one 'info' names: by MX id when it has one,
// else by name.
bool matches(const Camera& cam, const dai::DeviceInfo& info);

// Counts what a search that found 'cam' spent after the camera entered the
// state it was found in (or after the search started, if later).
inline void noteSlack(Bus& bus, const Camera& cam, SteadyClock::time_point started) {
    bus.noteSearchSlack(SteadyClock::now() - std::max(started, cam.stateSince));
}

// A search as depthai-core makes one: XLinkFindFirstSuitableDevice in a loop
// until the timeout. Each round enumerates the bus, which takes the
// scenario's enumerationMs without the bus lock and sees the cameras present
// at its end, then pauses POLLING_DELAY_TIME. A camera is thus noticed at the
// end of the first round that lists it, never sooner, and a search costs one
// enumeration even when the camera is already there. Returns found().
// With both figures zero (timeScale 0) the search waits on the bus's changes
// instead of spinning.
// 'pause' (already scaled) replaces the pause between rounds for searches
// that enumerate back to back.
template <class Found>
bool searchRounds(Bus& bus, std::unique_lock<std::mutex>& lock, SteadyClock::duration timeout, Found found, SteadyClock::duration pause) {
    const auto deadline = SteadyClock::now() + timeout;
    const auto cost = bus.scaled(bus.scenario().enumerationMs);
    const auto zero = SteadyClock::duration::zero();
    if(cost == zero && pause == zero) return bus.waitUntil(lock, deadline, found);
    const auto sleepUnlocked = [&lock](SteadyClock::duration d) {
        lock.unlock();
        std::this_thread::sleep_for(d);
        lock.lock();
    };
    for(;;) {
        if(cost > zero) sleepUnlocked(cost);
        if(found()) return true;
        const auto now = SteadyClock::now();
        if(now >= deadline) {
            // A state change due before the deadline that a starved timer has
            // not carried out yet gets one more round, as in Bus::waitUntil.
            if(!bus.dueBy(deadline)) return false;
            bus.changed.wait(lock);
            continue;
        }
        if(pause > zero) sleepUnlocked(std::min<SteadyClock::duration>(pause, deadline - now));
    }
}

template <class Found>
bool searchRounds(Bus& bus, std::unique_lock<std::mutex>& lock, SteadyClock::duration timeout, Found found) {
    return searchRounds(bus, lock, timeout, found, bus.scaled(dai::XLinkConnection::POLLING_DELAY_TIME));
}

// Searches up to 'timeout' (already scaled) for a camera on the bus for which
// pred(camera) holds; the first in bus order, nullptr when none appears.
template <class Pred>
std::shared_ptr<Camera> waitForCameraWhere(Bus& bus, std::unique_lock<std::mutex>& lock, SteadyClock::duration timeout, Pred pred) {
    const auto started = SteadyClock::now();
    std::shared_ptr<Camera> found;
    searchRounds(bus, lock, timeout, [&] {
        found = bus.findOnBus(pred);
        return found != nullptr;
    });
    if(found) noteSlack(bus, *found, started);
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

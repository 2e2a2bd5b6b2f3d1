#include "world/Boot.hpp"

#include <cstdlib>
#include <stdexcept>

namespace lirra::sim::detail {

void throwNotFound(const dai::DeviceInfo& info) {
    throw std::runtime_error("Failed to find device (" + info.toString() + "), error message: X_LINK_DEVICE_NOT_FOUND");
}

bool matches(const Camera& cam, const dai::DeviceInfo& info) {
    if(!info.mxid.empty()) return cam.mxid == info.mxid;
    return !info.name.empty() && cam.config.name == info.name;
}

std::shared_ptr<Camera> waitForCamera(Bus& bus, std::unique_lock<std::mutex>& lock, const dai::DeviceInfo& info, CamState state,
                                      SteadyClock::duration timeout) {
    // An invalid device (no permission, in use) cannot be opened.
    return waitForCameraWhere(bus, lock, timeout, [&](const Camera& c) { return c.state == state && c.config.status == X_LINK_SUCCESS && matches(c, info); });
}

bool waitForCameraState(Bus& bus, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Camera>& cam, CamState state, SteadyClock::duration timeout) {
    // Searched for as depthai-core does; a camera gone for good ends it.
    const auto started = SteadyClock::now();
    searchRounds(bus, lock, timeout, [&] { return !cam->onBus || cam->state == state; });
    if(!cam->onBus || cam->state != state) return false;
    noteSlack(bus, *cam, started);
    return true;
}

void uploadAndBoot(Bus& bus, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Camera>& cam, const dai::DeviceInfo& info) {
    struct BusyGuard {
        Camera& c;
        explicit BusyGuard(Camera& cam) : c(cam) { c.busy = true; }
        ~BusyGuard() { c.busy = false; }
    } busy(*cam);
    const CamState from = cam->state;
    const std::uint64_t epoch = cam->epoch;
    // The upload: the camera stays listed in its state meanwhile.
    bus.waitUntil(lock, SteadyClock::now() + bus.scaled(cam->config.uploadMs), [&] { return !cam->onBus || cam->epoch != epoch; });
    if(!cam->onBus || cam->state != from) throwNotFound(info);
    if(cam->config.faults.uploadFails) throw std::runtime_error(*cam->config.faults.uploadFails);
    if(!firmwareEmbedded(bus)) {
        // Only the preboot header was sent: the camera never comes back
        // running firmware, and the search after the boot runs out.
        const auto timeout = bus.bootupTimeout();
        bus.waitUntil(lock, SteadyClock::now() + timeout, [&] { return !cam->onBus; });
        throw std::runtime_error("Failed to find device after booting, error message: X_LINK_DEVICE_NOT_FOUND");
    }
    bus.leaveBus(cam, CamState::Booted, bus.scaled(cam->config.bootMs));
    const auto timeout = bus.scaled(cam->config.bootMs) + bus.bootupTimeout();
    if(!waitForCameraState(bus, lock, cam, CamState::Booted, timeout)) throwNotFound(info);
}

bool firmwareEmbedded(const Bus& bus) {
    if(!bus.scenario().embeddedFirmwareMissing) return true;
    const char* path = std::getenv("DEPTHAI_DEVICE_BINARY");
    return path != nullptr && *path != '\0';
}

}  // namespace lirra::sim::detail

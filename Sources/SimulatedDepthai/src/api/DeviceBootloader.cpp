// Bootloader connections.
#include "depthai/device/DeviceBootloader.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>

#include "world/Boot.hpp"
#include "world/Bus.hpp"
#include "world/LinkThreads.hpp"
#include "depthai/device/DeviceBase.hpp"

namespace dai {

using namespace lirra::sim::detail;

// Guarded by the bus lock.
struct DeviceBootloader::Impl {
    // Keeps the camera object alive and stays set after the link is down, so it can still be used
    // then.
    std::shared_ptr<Camera> cam;
    DeviceInfo info;
    // Whether the link is up. It also falls when a boot call resets the camera, so it can be false
    // long before close() has run.
    bool connected = false;
    bool closed = false;  // close() has run (it runs once)
    // Together with linkDownAt this lets closeEnds() work out how long closing takes.
    SteadyClock::time_point connectedAt;
    // Empty while the link is up; set once, when it falls.
    std::optional<SteadyClock::time_point> linkDownAt;

    // The caller holds the bus lock. A second call does nothing, so the close reported to the bus
    // matches the one open from init(), and linkDownAt keeps the time of the first drop. The
    // notification also ends the wait in bootUsbRomBootloader() when close() runs on another
    // thread.
    void disconnect(Bus& bus) {
        if(!connected) return;
        connected = false;
        linkDownAt = SteadyClock::now();
        cam->bootloaderConnected = false;
        bus.connectionClosed();
        bus.changed.notify_all();
    }
};

namespace {

// bootloader::XLINK_WATCHDOG_TIMEOUT.
constexpr std::chrono::milliseconds kWatchdogTimeout{1500};

// When depthai-core's close() returns: it joins the connection's watchdog
// (which sleeps 500 ms after its loop) and link monitor. Up to 1.5 s
// (scaled) in all.
SteadyClock::time_point closeEnds(const Bus& bus, const DeviceBootloader::Impl& impl, SteadyClock::time_point now) {
    return linkThreadsJoined(bus, kWatchdogTimeout, std::chrono::milliseconds(500), impl.connectedAt, impl.linkDownAt, now);
}

}  // namespace

// The flag makes no difference to the connection: init() takes it without a name and does not use
// it.
DeviceBootloader::DeviceBootloader(const DeviceInfo& devInfo) {
    init(devInfo, false);
}

// An explicit specialisation for bool. Its body exists in this source file, so callers link to it
// instead of instantiating the template themselves.
template <>
DeviceBootloader::DeviceBootloader(const DeviceInfo& devInfo, bool allowFlashingBootloader) {
    init(devInfo, allowFlashingBootloader);
}

// The bootloader type is accepted but has no effect here.
DeviceBootloader::DeviceBootloader(const DeviceInfo& devInfo, Type, bool allowFlashingBootloader) {
    init(devInfo, allowFlashingBootloader);
}

// An empty path skips the check. Any other path must name a file that can be opened, and this is
// settled before the camera is touched; the contents are not read.
DeviceBootloader::DeviceBootloader(const DeviceInfo& devInfo, const dai::Path& pathToBootloader, bool allowFlashingBootloader) {
    if(!pathToBootloader.empty()) {
        FILE* f = std::fopen(pathToBootloader.native().c_str(), "rb");
        if(!f) throw std::runtime_error("File at path " + pathToBootloader.string() + " doesn't exist.");
        std::fclose(f);
    }
    init(devInfo, allowFlashingBootloader);
}

DeviceBootloader::DeviceBootloader(std::string nameOrDeviceId, bool allowFlashingBootloader) {
    init(DeviceInfo(std::move(nameOrDeviceId)), allowFlashingBootloader);
}

// Can block as long as close() does, unless close() has already been called.
DeviceBootloader::~DeviceBootloader() {
    close();
}

// Brings the camera into the bootloader state, by a route that depends on its current state, and
// then claims it. pimpl is created after the last check, so a failed attempt leaves no connection
// behind to be closed.
void DeviceBootloader::init(const DeviceInfo& devInfo, bool) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    DeviceInfo info = devInfo;
    // A missing protocol leads to a search too, even if the state is known. The state is then
    // still compared, so a camera with the right id in another state is not accepted.
    if(info.state == X_LINK_ANY_STATE || info.protocol == X_LINK_ANY_PROTOCOL) {
        auto found = waitForCameraWhere(bus, lock, bus.scaled(DeviceBase::getDefaultSearchTime()), [&](const Camera& c) {
            return matches(c, info) && (info.state == X_LINK_ANY_STATE || xlinkState(c.state) == info.state);
        });
        if(!found) throw std::runtime_error("Specified device not found");
        info = bus.infoOf(*found);
    }
    const auto connectTimeout = bus.scaled(XLinkConnection::WAIT_FOR_CONNECT_TIMEOUT);
    std::shared_ptr<Camera> cam;
    switch(info.state) {
        case X_LINK_UNBOOTED: {
            // Boots the embedded USB bootloader.
            cam = waitForCamera(bus, lock, info, CamState::Unbooted, connectTimeout);
            if(!cam) throwNotFound(info);
            bus.leaveBus(cam, CamState::Bootloader, bus.scaled(cam->config.bootMs));
            // The camera is away for the whole boot time, so that is added to the usual allowance.
            // With a scaled boot time of 2 s and an allowance of 5 s the wait may last 7 s.
            const auto t = bus.scaled(cam->config.bootMs) + bus.bootupTimeout();
            if(!waitForCameraState(bus, lock, cam, CamState::Bootloader, t)) throwNotFound(info);
            break;
        }
        // Firmware from flash has to give way first: the camera leaves the bus and comes back in
        // its bootloader.
        case X_LINK_FLASH_BOOTED: {
            cam = waitForCamera(bus, lock, info, CamState::FlashBooted, connectTimeout);
            if(!cam) throwNotFound(info);
            bus.leaveBus(cam, CamState::Bootloader, bus.scaled(cam->config.offBusMs));
            if(!waitForCameraState(bus, lock, cam, CamState::Bootloader, bus.bootupTimeout())) throwNotFound(info);
            break;
        }
        case X_LINK_BOOTLOADER:
            cam = waitForCamera(bus, lock, info, CamState::Bootloader, connectTimeout);
            if(!cam) throwNotFound(info);
            break;
        default: throw std::runtime_error("Device not in UNBOOTED, BOOTLOADER or FLASH_BOOTED state");
    }
    // Checked after the waits, which had released the lock. From here to the claim below it is
    // held, so just one connection can win.
    if(cam->bootloaderConnected) throw std::runtime_error("Failed to connect to device, error message: X_LINK_DEVICE_ALREADY_IN_USE");
    pimpl = std::make_shared<Impl>();
    pimpl->cam = cam;
    pimpl->info = bus.infoOf(*cam);
    pimpl->connected = true;
    pimpl->connectedAt = SteadyClock::now();
    // Shows other connection attempts that the camera is held; disconnect() clears it and reports
    // the matching close to the bus.
    cam->bootloaderConnected = true;
    bus.connectionOpened();
}

// Resets the camera from its bootloader to the unbooted state. It needs an open connection to a
// camera that is on the bus in its bootloader. The call returns once the reset has begun, without
// waiting for the camera to reappear.
void DeviceBootloader::bootUsbRomBootloader() {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    if(!pimpl || !pimpl->connected || !pimpl->cam->onBus || pimpl->cam->state != CamState::Bootloader) {
        throw std::runtime_error("Error trying to connect to device");
    }
    auto cam = pimpl->cam;
    const Faults& f = cam->config.faults;
    // Thrown before anything has changed: the camera stays where it is and the connection stays
    // open.
    if(f.romBootFails) throw std::runtime_error(*f.romBootFails);
    if(f.staysInBootloader) {
        // The request is sent but ignored. The call keeps reading the
        // bootloader stream until the link falls: this connection closed
        // from another thread (close()), or the camera leaving the bus. The
        // read's failure is swallowed.
        auto impl = pimpl;
        // Has no time limit. The local shared pointer keeps the connection's state alive while the
        // lock is released during the wait.
        bus.changed.wait(lock, [&] { return !impl->connected || !cam->onBus || cam->state != CamState::Bootloader; });
        // Does nothing if close() was what ended the wait.
        impl->disconnect(bus);
        return;
    }
    bus.leaveBus(cam, CamState::Unbooted, bus.scaled(cam->config.offBusMs), f.returnsAs);
    // The link drops as the device resets.
    pimpl->disconnect(bus);
}

// The image is not looked at; the upload is modelled by its duration alone. On success the camera
// leaves the bus to return booted and this connection ends, so another call on this object throws.
void DeviceBootloader::bootMemory(const std::vector<uint8_t>&) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    if(!pimpl || !pimpl->connected || !pimpl->cam->onBus || pimpl->cam->state != CamState::Bootloader) {
        throw std::runtime_error("Error trying to connect to device");
    }
    auto cam = pimpl->cam;
    // Remembered before the wait so that a change of it ends the wait early, even if the camera is
    // on the bus again by the time the condition is tested.
    const std::uint64_t epoch = cam->epoch;
    bus.waitUntil(lock, SteadyClock::now() + bus.scaled(cam->config.uploadMs), [&] { return !cam->onBus || cam->epoch != epoch; });
    // The lock was released during the upload, so the camera may have gone or changed state. This
    // is reported ahead of a configured upload failure, which shows after the upload time has
    // passed.
    if(!cam->onBus || cam->state != CamState::Bootloader) throw std::runtime_error("Error trying to connect to device");
    if(cam->config.faults.uploadFails) throw std::runtime_error(*cam->config.faults.uploadFails);
    bus.leaveBus(cam, CamState::Booted, bus.scaled(cam->config.bootMs));
    pimpl->disconnect(bus);
}

// Runs in three stages: mark and disconnect under the lock, sleep without it until the joins would
// be over, then wait until the bus no longer holds back bootloader closes. Other users of the bus
// can go on during the sleep, and the camera is free for a new connection before this call
// returns.
void DeviceBootloader::close() {
    if(!pimpl) return;
    Bus& bus = Bus::instance();
    SteadyClock::time_point ends;
    {
        std::lock_guard<std::mutex> lock(bus.mutex);
        // Only the first close does anything; a second returns at once,
        // even while the first is still joining the threads.
        if(pimpl->closed) return;
        pimpl->closed = true;
        // Worked out before disconnect(), so linkDownAt is still empty if this call is what takes
        // the link down, and holds the earlier time if a boot call already did.
        ends = closeEnds(bus, *pimpl, SteadyClock::now());
        pimpl->disconnect(bus);
    }
    // The threads' joins, without the bus lock.
    std::this_thread::sleep_until(ends);
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.changed.wait(lock, [&bus] { return !bus.bootloaderClosesHeld; });
}

// True as soon as the link is down, so also after a successful boot call and while close() is
// still waiting.
bool DeviceBootloader::isClosed() const {
    Bus& bus = Bus::instance();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return !pimpl || !pimpl->connected;
}

// The description taken when the connection was made. It is not refreshed, so after a boot call it
// still shows the state from that time.
DeviceInfo DeviceBootloader::getDeviceInfo() const {
    Bus& bus = Bus::instance();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return pimpl ? pimpl->info : DeviceInfo();
}

}  // namespace dai

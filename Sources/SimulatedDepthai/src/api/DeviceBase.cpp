// dai::DeviceBase: finding the camera, booting it and connecting; the
// static queries (device lists, the firmware image). All on the caller's
// thread, under the bus lock; the waits release it.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "api/DeviceSession.hpp"
#include "camera/FirmwareImage.hpp"
#include "world/Boot.hpp"
#include "world/Environment.hpp"

namespace dai {

using namespace lirra::sim::detail;

// ---------------------------------------------------------------------------
// Statics

std::chrono::milliseconds DeviceBase::getDefaultSearchTime() {
    // The value is returned unscaled. Each user passes it through bus.scaled() itself, so scaling
    // it here would apply the factor twice.
    return envDuration("DEPTHAI_SEARCH_TIMEOUT", std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(DEFAULT_SEARCH_TIME));
}

std::vector<DeviceInfo> DeviceBase::getAllConnectedDevices() {
    return XLinkConnection::getAllConnectedDevices();
}

std::vector<DeviceInfo> DeviceBase::getAllAvailableDevices() {
    std::vector<DeviceInfo> out;
    for(auto& d : XLinkConnection::getAllConnectedDevices()) {
        // Anything but BOOTED counts as available, so cameras waiting in a bootloader or booted
        // from flash are listed along with unbooted ones.
        if(d.state != X_LINK_BOOTED) out.push_back(d);
    }
    return out;
}

// Looks once, without waiting, and takes the first match in listing order. When nothing matches,
// the bool is false and the DeviceInfo is a default one that must not be used.
std::tuple<bool, DeviceInfo> DeviceBase::getFirstAvailableDevice(bool skipInvalidDevice) {
    for(auto& d : XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, skipInvalidDevice)) {
        if(d.state != X_LINK_BOOTED) return {true, d};
    }
    return {false, DeviceInfo()};
}

// Repeats getFirstAvailableDevice() until it succeeds or the scaled timeout passes. The lookup
// comes before the first time check, so a zero timeout still gets one look. The bus lock lives
// only for the rest of a pass, so the lookup never runs with it held.
std::tuple<bool, DeviceInfo> DeviceBase::getAnyAvailableDevice(std::chrono::milliseconds timeout) {
    Bus& bus = Bus::instance();
    const auto deadline = SteadyClock::now() + bus.scaled(timeout);
    while(true) {
        auto r = getFirstAvailableDevice();
        if(std::get<0>(r)) return r;
        std::unique_lock<std::mutex> lock(bus.mutex);
        const auto now = SteadyClock::now();
        if(now < deadline) {
            // A change between the lookup and taking the lock sends its notification before this
            // thread waits, so the wait is cut into slices of 50 ms to bound that delay. With 120
            // ms left and no notification, the waits are about 50, 50 and 20 ms.
            bus.changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
        } else if(bus.dueBy(deadline)) {
            // Past the deadline only while the timer still owes a state
            // change due before it (a busy machine), as in Bus::waitUntil.
            bus.changed.wait_for(lock, std::chrono::milliseconds(50));
        } else {
            return r;
        }
    }
}

std::tuple<bool, DeviceInfo> DeviceBase::getAnyAvailableDevice() {
    return getAnyAvailableDevice(getDefaultSearchTime());
}

// Compares the whole id in any state, so unlike the "available" queries it also finds a camera
// that is already booted.
std::tuple<bool, DeviceInfo> DeviceBase::getDeviceByMxId(std::string mxId) {
    for(auto& d : XLinkConnection::getAllConnectedDevices()) {
        if(d.mxid == mxId) return {true, d};
    }
    return {false, DeviceInfo()};
}

std::vector<std::uint8_t> DeviceBase::getEmbeddedDeviceBinary(bool usb2Mode, OpenVINO::Version version) {
    Config cfg;
    cfg.version = version;
    cfg.board.usb.maxSpeed = usb2Mode ? UsbSpeed::HIGH : DEFAULT_USB_SPEED;
    return getEmbeddedDeviceBinary(cfg);
}

std::vector<std::uint8_t> DeviceBase::getEmbeddedDeviceBinary(Config config) {
    // Refused before the bus is touched; init() makes the same check for connections.
    if(config.version == OpenVINO::VERSION_2020_3) throw std::runtime_error("OpenVINO 2020.3 is not available anymore");
    bool embedded = true;
    {
        Bus& bus = Bus::instance();
        std::unique_lock<std::mutex> lock(bus.mutex);
        bus.ensureLoaded(lock);
        // Only this flag needs the bus, so the lock ends with the block and the image is built
        // without holding up other threads.
        embedded = firmwareEmbedded(bus);
    }
    return firmwareImage(config, embedded);
}

// ---------------------------------------------------------------------------
// Constructors

namespace {

// Tests for the file by opening it for reading, so one that cannot be opened gets the same
// message. Only the test matters here: the path is not handed on to init().
void requireFile(const dai::Path& path) {
    FILE* f = std::fopen(path.native().c_str(), "rb");
    if(!f) throw std::runtime_error("File at path " + path.string() + " doesn't exist.");
    std::fclose(f);
}

// Lets the delegating constructors below build a Config inside their initialiser, where no
// separate statement can set the version.
DeviceBase::Config versionConfig(OpenVINO::Version version) {
    DeviceBase::Config c;
    c.version = version;
    return c;
}

}  // namespace

DeviceBase::DeviceBase() : DeviceBase(Config{}) {}
DeviceBase::DeviceBase(OpenVINO::Version version) : DeviceBase(versionConfig(version)) {}
DeviceBase::DeviceBase(OpenVINO::Version version, UsbSpeed maxUsbSpeed) : DeviceBase(versionConfig(version), maxUsbSpeed) {}
DeviceBase::DeviceBase(OpenVINO::Version version, const dai::Path& pathToCmd) : DeviceBase(versionConfig(version), pathToCmd) {}
DeviceBase::DeviceBase(OpenVINO::Version version, const DeviceInfo& devInfo) : DeviceBase(versionConfig(version), devInfo) {}
DeviceBase::DeviceBase(OpenVINO::Version version, const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed) : DeviceBase(versionConfig(version), devInfo, maxUsbSpeed) {}
DeviceBase::DeviceBase(OpenVINO::Version version, const DeviceInfo& devInfo, const dai::Path& pathToCmd)
    : DeviceBase(versionConfig(version), devInfo, pathToCmd) {}

DeviceBase::DeviceBase(Config config) {
    init(config, tl::nullopt, DEFAULT_USB_SPEED);
}
DeviceBase::DeviceBase(Config config, UsbSpeed maxUsbSpeed) {
    init(config, tl::nullopt, maxUsbSpeed);
}
DeviceBase::DeviceBase(Config config, const dai::Path& pathToCmd) {
    // Checked before init(), so a bad path fails without searching for, booting or claiming a
    // camera.
    requireFile(pathToCmd);
    init(config, tl::nullopt, DEFAULT_USB_SPEED);
}
DeviceBase::DeviceBase(Config config, const DeviceInfo& devInfo) {
    init(config, devInfo, DEFAULT_USB_SPEED);
}
DeviceBase::DeviceBase(Config config, const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed) {
    init(config, devInfo, maxUsbSpeed);
}
DeviceBase::DeviceBase(Config config, const DeviceInfo& devInfo, const dai::Path& pathToCmd) {
    requireFile(pathToCmd);
    init(config, devInfo, DEFAULT_USB_SPEED);
}
DeviceBase::DeviceBase(const DeviceInfo& devInfo) : DeviceBase(Config{}, devInfo) {}
DeviceBase::DeviceBase(const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed) : DeviceBase(Config{}, devInfo, maxUsbSpeed) {}
DeviceBase::DeviceBase(std::string nameOrDeviceId) : DeviceBase(Config{}, DeviceInfo(std::move(nameOrDeviceId))) {}
DeviceBase::DeviceBase(std::string nameOrDeviceId, UsbSpeed maxUsbSpeed) : DeviceBase(Config{}, DeviceInfo(std::move(nameOrDeviceId)), maxUsbSpeed) {}

// Works in three steps: settle which camera is meant, bring it to running firmware according to
// info.state, then claim it and create the session. The waits release the bus lock, so what was
// seen before one may no longer hold after it.
void DeviceBase::init(const Config& config, const tl::optional<DeviceInfo>& devInfo, UsbSpeed maxUsbSpeed) {
    if(config.version == OpenVINO::VERSION_2020_3) throw std::runtime_error("OpenVINO 2020.3 is not available anymore");
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);

    DeviceInfo info;
    if(!devInfo) {
        // Any available device: not running firmware (XLink state other than
        // BOOTED), not being booted or held by a bootloader connection.
        auto cam = waitForCameraWhere(bus, lock, bus.scaled(getDefaultSearchTime()), [](const Camera& c) {
            return xlinkState(c.state) != X_LINK_BOOTED && c.config.status == X_LINK_SUCCESS && !c.busy && !c.bootloaderConnected;
        });
        if(!cam) {
            // The count only picks the message: with 2 it reads "No available devices (2
            // connected, but in use)", with 0 just "No available devices".
            const int connected = bus.onBusCount();
            if(connected > 0) throw std::runtime_error("No available devices (" + std::to_string(connected) + " connected, but in use)");
            throw std::runtime_error("No available devices");
        }
        info = bus.infoOf(*cam);
    } else {
        info = *devInfo;
    }
    // A wildcard state would fall into the switch's default and throw, so it is first replaced by
    // the info of a matching camera. This search adds no test for busy or connected cameras; the
    // cases below refuse those.
    if(info.state == X_LINK_ANY_STATE) {
        auto found = waitForCameraWhere(bus, lock, bus.scaled(getDefaultSearchTime()), [&](const Camera& c) { return matches(c, info); });
        if(!found) throw std::runtime_error("Cannot find any device with given deviceInfo");
        info = bus.infoOf(*found);
    }

    const auto connectTimeout = bus.scaled(XLinkConnection::WAIT_FOR_CONNECT_TIMEOUT);
    std::shared_ptr<Camera> cam;
    bool uploaded = false;
    switch(info.state) {
        case X_LINK_UNBOOTED:
            cam = waitForCamera(bus, lock, info, CamState::Unbooted, connectTimeout);
            // The wait can end with a camera that another thread is already booting, hence the
            // busy test on top of the null test.
            if(!cam || cam->busy) throwNotFound(info);
            cam->speedLimit = maxUsbSpeed;  // the board configuration uploaded with the image
            uploadAndBoot(bus, lock, cam, info);
            uploaded = true;
            break;
        case X_LINK_BOOTLOADER:
            cam = waitForCamera(bus, lock, info, CamState::Bootloader, connectTimeout);
            // A bootloader can also be held by an open bootloader connection, which the other
            // upload cases need not test for.
            if(!cam || cam->busy || cam->bootloaderConnected) throwNotFound(info);
            cam->speedLimit = maxUsbSpeed;  // the board configuration uploaded with the image
            uploadAndBoot(bus, lock, cam, info);
            uploaded = true;
            break;
        case X_LINK_FLASH_BOOTED: {
            cam = waitForCamera(bus, lock, info, CamState::FlashBooted, connectTimeout);
            if(!cam || cam->busy) throwNotFound(info);
            // Through the bootloader: the jump first.
            bus.leaveBus(cam, CamState::Bootloader, bus.scaled(cam->config.offBusMs));
            // The camera drops off the bus during the jump, so the upload has to wait until it is
            // back as a bootloader.
            if(!waitForCameraState(bus, lock, cam, CamState::Bootloader, bus.bootupTimeout())) throwNotFound(info);
            cam->speedLimit = maxUsbSpeed;  // the board configuration uploaded with the image
            uploadAndBoot(bus, lock, cam, info);
            uploaded = true;
            break;
        }
        case X_LINK_BOOTED: {
            // Nothing is uploaded here and there is no wait: the camera must already be on the
            // bus.
            cam = bus.findOnBus([&](const Camera& c) { return matches(c, info); });
            // CameraMode is let through here so that the next check can report a communication
            // error instead of "not found".
            if(!cam || (cam->state != CamState::Booted && cam->state != CamState::CameraMode)) throwNotFound(info);
            // Stock webcam firmware does not speak XLink.
            if(cam->state == CamState::CameraMode) throw std::runtime_error("Failed to connect to device, error message: X_LINK_COMMUNICATION_NOT_OPEN");
            if(cam->connected || cam->busy) throw std::runtime_error("Failed to connect to device, error message: X_LINK_DEVICE_ALREADY_IN_USE");
            break;
        }
        default: throw std::runtime_error("Cannot find any device with given deviceInfo");
    }
    // Another thread may have connected while a wait had released the lock. From here to the claim
    // below there is no wait, so two sessions cannot both take the camera.
    if(cam->connected) throw std::runtime_error("Failed to connect to device, error message: X_LINK_DEVICE_ALREADY_IN_USE");

    auto impl = std::make_shared<Impl>();
    impl->cam = cam;
    // Read again, since the earlier info describes the camera as it was before the boot.
    impl->info = bus.infoOf(*cam);
    impl->uploadedFirmware = uploaded;
    // A camera found booted keeps the speed it enumerated at; only an upload
    // brings the limit asked for here.
    impl->speed = cam->speed();
    // This is the claim that the session's releaseCamera() undoes, along with the connection count
    // on the next line.
    cam->connected = true;
    bus.connectionOpened();
    // Wakes threads waiting on the bus so that they test their conditions against the camera's new
    // state.
    bus.changed.notify_all();
    // Set last, so a throw in any step above leaves no half-built session behind.
    pimpl = std::move(impl);
}

}  // namespace dai

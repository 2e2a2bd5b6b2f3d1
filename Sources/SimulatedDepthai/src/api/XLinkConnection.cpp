// Discovery and the jump to the bootloader.
#include <algorithm>
#include <cstdlib>
#include <thread>
#include <sstream>
#include <stdexcept>

#include "XLink/XLink.h"
#include "world/Boot.hpp"
#include "world/Bus.hpp"
#include "depthai/xlink/XLinkConnection.hpp"

namespace dai {

using namespace lirra::sim::detail;

namespace {

std::vector<std::string> envList(const char* var) {
    std::vector<std::string> out;
    const char* v = std::getenv(var);
    if(!v || !*v) return out;
    std::stringstream ss(v);
    std::string item;
    while(std::getline(ss, item, ',')) {
        if(!item.empty()) out.push_back(item);
    }
    return out;
}

bool listed(const std::vector<std::string>& list, const std::string& value) {
    if(list.empty()) return true;
    for(const auto& l : list) {
        if(l == value) return true;
    }
    return false;
}

}  // namespace

std::vector<DeviceInfo> XLinkConnection::getAllConnectedDevices(XLinkDeviceState_t state, bool skipInvalidDevices, XLinkPlatform_t platform) {
    std::vector<DeviceInfo> all;
    {
        Bus& bus = Bus::instance();
        std::unique_lock<std::mutex> lock(bus.mutex);
        bus.ensureLoaded(lock);
        // The search does USB work and takes time; the bus lock is not held
        // meanwhile, so the cameras it reports are those present at its end.
        const auto searchTime = bus.scaled(bus.scenario().enumerationMs);
        if(searchTime > SteadyClock::duration::zero()) {
            lock.unlock();
            std::this_thread::sleep_for(searchTime);
            lock.lock();
            bus.ensureLoaded(lock);
        }
        all = bus.enumerate();
    }
    // Every simulated camera is a Myriad X on USB; invalid ones (status other
    // than X_LINK_SUCCESS) are dropped when asked to.
    if(skipInvalidDevices) {
        all.erase(std::remove_if(all.begin(), all.end(), [](const DeviceInfo& d) { return d.status != X_LINK_SUCCESS; }), all.end());
    }
    if(platform != X_LINK_ANY_PLATFORM && platform != X_LINK_MYRIAD_X) return {};
    if(const char* p = std::getenv("DEPTHAI_PROTOCOL")) {
        const std::string proto = p;
        if(proto == "tcpip" || proto == "TCPIP" || proto == "tcp_ip") return {};
    }
    const auto mxids = envList("DEPTHAI_DEVICE_MXID_LIST");
    const auto ids = envList("DEPTHAI_DEVICE_ID_LIST");
    const auto names = envList("DEPTHAI_DEVICE_NAME_LIST");
    std::vector<DeviceInfo> out;
    for(auto& d : all) {
        if(state != X_LINK_ANY_STATE && d.state != state) continue;
        if(!listed(mxids, d.mxid) || !listed(ids, d.mxid) || !listed(names, d.name)) continue;
        out.push_back(d);
    }
    return out;
}

std::tuple<bool, DeviceInfo> XLinkConnection::getFirstDevice(XLinkDeviceState_t state, bool skipInvalidDevices) {
    auto devices = getAllConnectedDevices(state, skipInvalidDevices, X_LINK_MYRIAD_X);
    if(devices.empty()) return {false, DeviceInfo()};
    return {true, devices.front()};
}

std::tuple<bool, DeviceInfo> XLinkConnection::getDeviceByMxId(std::string mxId, XLinkDeviceState_t state, bool skipInvalidDevice) {
    for(auto& d : getAllConnectedDevices(state, skipInvalidDevice, X_LINK_MYRIAD_X)) {
        if(d.mxid == mxId) return {true, d};
    }
    return {false, DeviceInfo()};
}

DeviceInfo XLinkConnection::bootBootloader(const DeviceInfo& devInfo) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    // The request goes to the USB device named devInfo.name.
    auto cam = bus.findByName(devInfo.name);
    if(!cam) throw std::runtime_error("Couldn't boot device to bootloader - X_LINK_DEVICE_NOT_FOUND");
    // The control transfer needs the USB device opened, which an invalid
    // device (no permission, in use) refuses.
    if(cam->config.status != X_LINK_SUCCESS) {
        throw std::runtime_error(std::string("Couldn't boot device to bootloader - ") + XLinkErrorToStr(cam->config.status));
    }
    const Faults& f = cam->config.faults;
    switch(cam->state) {
        case CamState::CameraMode:
            if(!f.staysInCameraMode) bus.leaveBus(cam, CamState::Bootloader, bus.scaled(cam->config.offBusMs));
            break;
        case CamState::Booted:
        case CamState::FlashBooted:
            if(!cam->connected && !cam->busy) bus.leaveBus(cam, CamState::Bootloader, bus.scaled(cam->config.offBusMs));
            break;
        case CamState::Bootloader:
        case CamState::Unbooted:
        case CamState::OffBus: break;
    }
    // jumpFails: the request reports a failure (as when the device drops off
    // the bus mid-transfer) although the jump itself happens as configured.
    if(f.jumpFails) throw std::runtime_error(*f.jumpFails);
    DeviceInfo wanted;
    wanted.name = devInfo.name;
    auto found = waitForCamera(bus, lock, wanted, CamState::Bootloader, bus.bootupTimeout());
    if(!found) throwNotFound(devInfo);
    return bus.infoOf(*found);
}

}  // namespace dai

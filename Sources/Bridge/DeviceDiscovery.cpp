// Enumeration, the device-state table, the lookup, and lirra_list_devices.
#include "DeviceDiscovery.hpp"

#include "BridgeState.hpp"
#include "LirraBridge.h"
#include "StockFirmwareProbe.hpp"
#include "WarmConnections.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace lirra {

// Indexed by XLink state minus 1.
const DeviceStateInfo kDeviceStates[4] = {
    // A first-generation camera on its stock webcam firmware also enumerates
    // as booted; only the USB probe tells it from depthai firmware in RAM.
    {X_LINK_BOOTED, "booted (depthai firmware, RAM)", LIRRA_DEVICE_BOOTED, false},
    {X_LINK_UNBOOTED, "ROM bootloader, awaiting firmware", LIRRA_DEVICE_UNBOOTED, true},
    {X_LINK_BOOTLOADER, "bootloader", LIRRA_DEVICE_BOOTLOADER, true},
    {X_LINK_FLASH_BOOTED, "flash-booted (stock Lirra UVC firmware)", LIRRA_DEVICE_FLASH_BOOTED, true},
};

const DeviceStateInfo* deviceStateInfo(XLinkDeviceState_t state) {
    // Compared as unsigned so that 0 and negative states fall outside.
    const auto index = static_cast<std::uint32_t>(state) - 1u;
    return index < 4u ? &kDeviceStates[index] : nullptr;
}

const char* deviceStateName(XLinkDeviceState_t state) {
    const DeviceStateInfo* info = deviceStateInfo(state);
    return info != nullptr ? info->bootLogName : "unknown";
}

std::vector<dai::DeviceInfo> enumerateCameras() {
    return dai::XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, true, X_LINK_MYRIAD_X);
}

namespace {

// The pause after an enumeration that took `cost`: enumerations start at
// most every kLookupPoll, and one that costs more than that (on the real
// stack it does USB work) is followed by the next one at once, never
// overlapping it. A camera is thus noticed within a poll period or one
// enumeration of being listed.
std::chrono::steady_clock::duration pollPause(std::chrono::steady_clock::duration cost) {
    const std::chrono::steady_clock::duration period = kLookupPoll;
    return cost < period ? period - cost : std::chrono::steady_clock::duration::zero();
}

}  // namespace

LookupResult lookUpDevice(XLinkDeviceState_t state, const std::string& mxid, dai::DeviceInfo& found,
                          double timeoutSeconds, bool endWhenListedOtherwise,
                          const std::vector<dai::DeviceInfo>* freshListing) {
    if (mxid.empty()) return LookupResult::NotFound;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000.0));
    // The deadline is tested before each enumeration, never between an
    // enumeration and its match: a poll that starts in time still counts.
    while (Clock::now() < deadline) {
        const auto started = Clock::now();
        std::vector<dai::DeviceInfo> devices;
        if (freshListing != nullptr) {
            devices = *freshListing;  // the caller's enumeration stands for the first one
            freshListing = nullptr;
        } else {
            devices = enumerateCameras();
        }
        const auto cost = Clock::now() - started;
        const dai::DeviceInfo* listedOtherwise = nullptr;
        for (const dai::DeviceInfo& device : devices) {
            if (device.getMxId() != mxid) continue;
            if (device.state == state) {
                found = device;
                return LookupResult::Found;
            }
            listedOtherwise = &device;
        }
        if (listedOtherwise != nullptr && endWhenListedOtherwise) {
            found = *listedOtherwise;
            return LookupResult::ListedInAnotherState;
        }
        std::this_thread::sleep_for(pollPause(cost));
    }
    return LookupResult::NotFound;
}

bool findDeviceInState(XLinkDeviceState_t state, const std::string& mxid, dai::DeviceInfo& found,
                       double timeoutSeconds) {
    return lookUpDevice(state, mxid, found, timeoutSeconds, false) == LookupResult::Found;
}

namespace {

using Clock = std::chrono::steady_clock;

// When each camera was last closed by this process. Built on first use and
// released at unload (releaseClosedCameras), after the last close; a close
// thread left running past the unload's bound builds it again. Caller holds
// gClosedMutex.
std::mutex gClosedMutex;
std::map<std::string, Clock::time_point>* gClosedCameras = nullptr;
std::map<std::string, Clock::time_point>& closedCameras() {
    if (gClosedCameras == nullptr) gClosedCameras = new std::map<std::string, Clock::time_point>();
    return *gClosedCameras;
}

// The deadline for the camera to come back, when it was closed recently;
// the entry is taken out (one wait per close).
std::optional<Clock::time_point> takeReturnDeadline(const std::string& mxid) {
    std::lock_guard<std::mutex> lock(gClosedMutex);
    auto& closed = closedCameras();
    const auto it = closed.find(mxid);
    if (it == closed.end()) return std::nullopt;
    const auto deadline =
        it->second + std::chrono::milliseconds(static_cast<long long>(kReturnAfterCloseSeconds * 1000.0));
    closed.erase(it);
    if (Clock::now() >= deadline) return std::nullopt;
    return deadline;
}

}  // namespace

void releaseClosedCameras() {
    std::lock_guard<std::mutex> lock(gClosedMutex);
    delete gClosedCameras;
    gClosedCameras = nullptr;
}

void noteCameraClosed(const std::string& mxid) {
    if (mxid.empty()) return;
    std::lock_guard<std::mutex> lock(gClosedMutex);
    auto& closed = closedCameras();
    // Entries of cameras that came back long ago are dropped on the way.
    const auto now = Clock::now();
    for (auto it = closed.begin(); it != closed.end();) {
        if (now - it->second > std::chrono::seconds(60))
            it = closed.erase(it);
        else
            ++it;
    }
    closed[mxid] = now;
}

bool waitForReturnAfterClose(const std::string& mxid, std::vector<dai::DeviceInfo>* listing) {
    const auto deadline = takeReturnDeadline(mxid);
    if (!deadline) return false;
    while (Clock::now() < *deadline) {
        const auto started = Clock::now();
        std::vector<dai::DeviceInfo> devices = enumerateCameras();
        const auto cost = Clock::now() - started;
        for (const dai::DeviceInfo& device : devices) {
            if (device.getMxId() != mxid) continue;
            // Right after the close the camera may still be listed running
            // the firmware it is leaving; only a walkable state counts.
            if (device.state != X_LINK_BOOTED || looksLikeStockR5(mxid)) {
                if (listing != nullptr) *listing = std::move(devices);
                return true;
            }
        }
        std::this_thread::sleep_for(pollPause(cost));
    }
    return false;
}

std::vector<std::string> recentlyClosedCameras() {
    std::vector<std::string> ids;
    std::lock_guard<std::mutex> lock(gClosedMutex);
    if (gClosedCameras == nullptr) return ids;
    const auto now = Clock::now();
    const auto recent = std::chrono::milliseconds(static_cast<long long>(kReturnAfterCloseSeconds * 1000.0));
    for (const auto& [id, closedAt] : *gClosedCameras)
        if (now - closedAt < recent) ids.push_back(id);
    return ids;
}

bool listedOpenable(const dai::DeviceInfo& device) {
    const DeviceStateInfo* info = deviceStateInfo(device.state);
    if (info == nullptr) return false;
    // A camera this process keeps warm runs depthai firmware and is openable
    // by this process only (the next lirra_open takes it back). A camera
    // whose close is still running is about to reset: not openable until it
    // is back (the listing does not wait for it).
    const std::string id = device.getMxId();
    return !isClosing(id) && (info->alwaysOpenable || isWarm(id) || looksLikeStockR5(id));
}

std::string firstOpenableCamera(std::string& refusal) {
    refusal.clear();
    // A camera closed moments ago is resetting, off the bus or still listed
    // in the firmware it leaves: its return is waited for first (each wait
    // ends at its own camera's bound).
    for (const std::string& id : recentlyClosedCameras()) waitForReturnAfterClose(id);
    const std::vector<dai::DeviceInfo> devices = enumerateCameras();
    for (const dai::DeviceInfo& device : devices)
        if (listedOpenable(device)) return device.getMxId();
    if (!devices.empty()) refusal = "no openable camera among the " + std::to_string(devices.size()) + " listed";
    return "";
}

}  // namespace lirra

namespace {

lirra_device_entry makeEntry(const dai::DeviceInfo& device) {
    lirra_device_entry entry;
    std::memset(&entry, 0, sizeof entry);  // every byte of the entry is defined
    std::snprintf(entry.mxid, sizeof entry.mxid, "%s", device.getMxId().c_str());
    std::snprintf(entry.name, sizeof entry.name, "%s", device.name.c_str());
    if (const lirra::DeviceStateInfo* info = lirra::deviceStateInfo(device.state)) {
        entry.state = info->listingCode;
        entry.openable = lirra::listedOpenable(device);
    } else {
        entry.state = LIRRA_DEVICE_UNKNOWN;
        entry.openable = false;
    }
    return entry;
}

}  // namespace

extern "C" LIRRA_API int lirra_list_devices(lirra_device_entry* entries, int capacity) {
    int written = 0;
    try {
        const std::vector<dai::DeviceInfo> devices = lirra::enumerateCameras();
        if (devices.empty() || capacity < 1) return 0;
        for (const dai::DeviceInfo& device : devices) {
            if (written >= capacity) break;
            const lirra_device_entry entry = makeEntry(device);
            std::memcpy(&entries[written], &entry, sizeof entry);
            ++written;
        }
    } catch (const std::exception& e) {
        // Entries written before the failure stay in the array.
        lirra::setError(e.what());
        return 0;
    }
    return written;
}

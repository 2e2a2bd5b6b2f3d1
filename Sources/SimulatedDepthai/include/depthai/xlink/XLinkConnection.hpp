#pragma once

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "XLink/XLinkPublicDefines.h"

namespace dai {

// One device as XLink sees it on the bus.
struct DeviceInfo {
    DeviceInfo() = default;
    DeviceInfo(std::string name, std::string mxid, XLinkDeviceState_t state, XLinkProtocol_t protocol, XLinkPlatform_t platform, XLinkError_t status);
    // A text containing '.' is taken as the name (USB port path or IP
    // address), any other text as the MX id.
    explicit DeviceInfo(std::string mxidOrName);
    explicit DeviceInfo(const deviceDesc_t& desc);

    deviceDesc_t getXLinkDeviceDesc() const;
    // backward compatibility
    std::string getMxId() const;
    // "DeviceInfo(name=…, mxid=…, <state>, <protocol>, <platform>, <status>)"
    std::string toString() const;

    std::string name = "";
    std::string mxid = "";
    XLinkDeviceState_t state = X_LINK_ANY_STATE;
    XLinkProtocol_t protocol = X_LINK_ANY_PROTOCOL;
    XLinkPlatform_t platform = X_LINK_ANY_PLATFORM;
    XLinkError_t status = X_LINK_SUCCESS;
};

// Discovery and the jump to the bootloader. All members are static and may be
// called from any thread at any time.
class XLinkConnection {
 public:
    static constexpr std::chrono::milliseconds WAIT_FOR_BOOTUP_TIMEOUT{15000};
    static constexpr std::chrono::milliseconds WAIT_FOR_CONNECT_TIMEOUT{5000};
    static constexpr std::chrono::milliseconds POLLING_DELAY_TIME{10};

    // The devices on the bus, in bus order, filtered by state (ANY: all) and
    // platform (ANY: all). Honours DEPTHAI_PROTOCOL, DEPTHAI_DEVICE_MXID_LIST,
    // DEPTHAI_DEVICE_ID_LIST and DEPTHAI_DEVICE_NAME_LIST. Throws
    // std::runtime_error("Couldn't retrieve all connected devices") when the
    // search fails.
    static std::vector<DeviceInfo> getAllConnectedDevices(XLinkDeviceState_t state = X_LINK_ANY_STATE, bool skipInvalidDevices = true,
                                                          XLinkPlatform_t platform = X_LINK_MYRIAD_X);

    // First Myriad X device in the given state.
    static std::tuple<bool, DeviceInfo> getFirstDevice(XLinkDeviceState_t state = X_LINK_ANY_STATE, bool skipInvalidDevices = true);

    // Myriad X device with the given MX id in the given state.
    static std::tuple<bool, DeviceInfo> getDeviceByMxId(std::string mxId, XLinkDeviceState_t state = X_LINK_ANY_STATE, bool skipInvalidDevice = true);

    // Asks the device named devInfo.name to reboot into its bootloader, then
    // waits (WAIT_FOR_BOOTUP_TIMEOUT, or env DEPTHAI_BOOTUP_TIMEOUT in ms) for
    // a bootloader with that name and returns it. Throws
    // std::runtime_error("Couldn't boot device to bootloader - <X_LINK_…>")
    // or std::runtime_error("Failed to find device (<DeviceInfo>), error
    // message: <X_LINK_…>").
    static DeviceInfo bootBootloader(const DeviceInfo& devInfo);
};

}  // namespace dai

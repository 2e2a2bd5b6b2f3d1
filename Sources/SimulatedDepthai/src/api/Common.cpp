// Text names, DeviceInfo, message-type hierarchy and other small pieces.
#include <cstdio>
#include <cstring>
#include <ostream>

#include "XLink/XLink.h"
#include "depthai/common/UsbSpeed.hpp"
#include "depthai/openvino/OpenVINO.hpp"
#include "depthai/xlink/XLinkConnection.hpp"
#include "depthai-shared/datatype/DatatypeEnum.hpp"

extern "C" {

// An error code outside the listed values leaves the switch and gets the text after it, so the
// result is not null. The text is a string literal, which stays valid for the whole run and must
// not be freed. DeviceInfo::toString() relies on both and appends the result directly.
const char* XLinkErrorToStr(XLinkError_t err) {
    switch(err) {
        case X_LINK_SUCCESS: return "X_LINK_SUCCESS";
        case X_LINK_ALREADY_OPEN: return "X_LINK_ALREADY_OPEN";
        case X_LINK_COMMUNICATION_NOT_OPEN: return "X_LINK_COMMUNICATION_NOT_OPEN";
        case X_LINK_COMMUNICATION_FAIL: return "X_LINK_COMMUNICATION_FAIL";
        case X_LINK_COMMUNICATION_UNKNOWN_ERROR: return "X_LINK_COMMUNICATION_UNKNOWN_ERROR";
        case X_LINK_DEVICE_NOT_FOUND: return "X_LINK_DEVICE_NOT_FOUND";
        case X_LINK_TIMEOUT: return "X_LINK_TIMEOUT";
        case X_LINK_ERROR: return "X_LINK_ERROR";
        case X_LINK_OUT_OF_MEMORY: return "X_LINK_OUT_OF_MEMORY";
        case X_LINK_INSUFFICIENT_PERMISSIONS: return "X_LINK_INSUFFICIENT_PERMISSIONS";
        case X_LINK_DEVICE_ALREADY_IN_USE: return "X_LINK_DEVICE_ALREADY_IN_USE";
        case X_LINK_NOT_IMPLEMENTED: return "X_LINK_NOT_IMPLEMENTED";
        case X_LINK_INIT_USB_ERROR: return "X_LINK_INIT_USB_ERROR";
        case X_LINK_INIT_TCP_IP_ERROR: return "X_LINK_INIT_TCP_IP_ERROR";
        case X_LINK_INIT_PCIE_ERROR: return "X_LINK_INIT_PCIE_ERROR";
    }
    return "<UNKNOWN ERROR>";
}

const char* XLinkProtocolToStr(XLinkProtocol_t protocol) {
    switch(protocol) {
        case X_LINK_USB_VSC: return "X_LINK_USB_VSC";
        case X_LINK_USB_CDC: return "X_LINK_USB_CDC";
        case X_LINK_PCIE: return "X_LINK_PCIE";
        case X_LINK_IPC: return "X_LINK_IPC";
        case X_LINK_TCP_IP: return "X_LINK_TCP_IP";
        case X_LINK_NMB_OF_PROTOCOLS: return "X_LINK_NMB_OF_PROTOCOLS";
        case X_LINK_ANY_PROTOCOL: return "X_LINK_ANY_PROTOCOL";
    }
    return "<UNKNOWN PROTOCOL>";
}

const char* XLinkPlatformToStr(XLinkPlatform_t platform) {
    switch(platform) {
        case X_LINK_ANY_PLATFORM: return "X_LINK_ANY_PLATFORM";
        case X_LINK_MYRIAD_2: return "X_LINK_MYRIAD_2";
        case X_LINK_MYRIAD_X: return "X_LINK_MYRIAD_X";
    }
    return "<UNKNOWN PLATFORM>";
}

const char* XLinkDeviceStateToStr(XLinkDeviceState_t state) {
    switch(state) {
        case X_LINK_ANY_STATE: return "X_LINK_ANY_STATE";
        case X_LINK_BOOTED: return "X_LINK_BOOTED";
        case X_LINK_UNBOOTED: return "X_LINK_UNBOOTED";
        case X_LINK_BOOTLOADER: return "X_LINK_BOOTLOADER";
        case X_LINK_FLASH_BOOTED: return "X_LINK_FLASH_BOOTED";
    }
    return "<UNKNOWN STATE>";
}

}  // extern "C"

namespace dai {

// The strings come by value and are moved into the members. Inside the parentheses name and mxid
// mean the parameters, outside them the members.
DeviceInfo::DeviceInfo(std::string name, std::string mxid, XLinkDeviceState_t state, XLinkProtocol_t protocol, XLinkPlatform_t platform, XLinkError_t status)
    : name(std::move(name)), mxid(std::move(mxid)), state(state), protocol(protocol), platform(platform), status(status) {}

// A dot decides how the text is read: "1.3" becomes the name, "ABC123" the mxid. Empty text has no
// dot, so it goes to mxid and leaves both empty. The other fields keep their in-class defaults.
DeviceInfo::DeviceInfo(std::string mxidOrName) {
    if(mxidOrName.find('.') != std::string::npos) {
        name = std::move(mxidOrName);
    } else {
        mxid = std::move(mxidOrName);
    }
}

// The character arrays are read up to the first null byte or to the end of the array, whichever
// comes first, so a text that fills its array without a terminator is not read past its end.
DeviceInfo::DeviceInfo(const deviceDesc_t& desc)
    : name(desc.name, strnlen(desc.name, sizeof desc.name)),
      mxid(desc.mxid, strnlen(desc.mxid, sizeof desc.mxid)),
      state(desc.state),
      protocol(desc.protocol),
      platform(desc.platform),
      status(desc.status) {}

// The reverse of the constructor from deviceDesc_t. Texts are copied with a bound: one that is too
// long loses its tail, since snprintf keeps the last byte for the terminator. An array of 32
// bytes, say, would hold 31 characters. A description that was cut this way no longer equals the
// DeviceInfo it came from.
deviceDesc_t DeviceInfo::getXLinkDeviceDesc() const {
    deviceDesc_t desc;
    // Cleared first so that bytes the texts leave unused, and fields not set below, are zero
    // rather than leftovers of the stack.
    std::memset(&desc, 0, sizeof desc);
    desc.protocol = protocol;
    desc.platform = platform;
    std::snprintf(desc.name, sizeof desc.name, "%s", name.c_str());
    desc.state = state;
    std::snprintf(desc.mxid, sizeof desc.mxid, "%s", mxid.c_str());
    desc.status = status;
    desc.nameHintOnly = false;
    return desc;
}

std::string DeviceInfo::getMxId() const {
    return mxid;
}

// Gives, for instance, "DeviceInfo(name=1.3, mxid=ABC123, X_LINK_BOOTED, X_LINK_USB_VSC,
// X_LINK_MYRIAD_X, X_LINK_SUCCESS)". An empty name or mxid leaves nothing after its equals sign.
std::string DeviceInfo::toString() const {
    return "DeviceInfo(name=" + name + ", mxid=" + mxid + ", " + XLinkDeviceStateToStr(state) + ", " + XLinkProtocolToStr(protocol) + ", " +
           XLinkPlatformToStr(platform) + ", " + XLinkErrorToStr(status) + ")";
}

std::ostream& operator<<(std::ostream& out, const UsbSpeed& speed) {
    switch(speed) {
        case UsbSpeed::UNKNOWN: return out << "UNKNOWN";
        case UsbSpeed::LOW: return out << "LOW";
        case UsbSpeed::FULL: return out << "FULL";
        case UsbSpeed::HIGH: return out << "HIGH";
        case UsbSpeed::SUPER: return out << "SUPER";
        case UsbSpeed::SUPER_PLUS: return out << "SUPER_PLUS";
    }
    // A value without a name here is printed as its number, so the output still tells which one it
    // was.
    return out << static_cast<int>(speed);
}

// Release versions come back with a dot, as in "2021.4", not in the enumerator's spelling. An
// unlisted value gives "unknown" instead of an exception.
std::string OpenVINO::getVersionName(Version version) {
    switch(version) {
        case VERSION_2020_3: return "2020.3";
        case VERSION_2020_4: return "2020.4";
        case VERSION_2021_1: return "2021.1";
        case VERSION_2021_2: return "2021.2";
        case VERSION_2021_3: return "2021.3";
        case VERSION_2021_4: return "2021.4";
        case VERSION_2022_1: return "2022.1";
        case VERSION_UNIVERSAL: return "universal";
    }
    return "unknown";
}

// The order of arguments matters: the parent comes first. (Buffer, ImgFrame) is true, (ImgFrame,
// Buffer) is false, and a type counts as a subclass of itself. The hierarchy is written out by
// hand, so a new message type under Buffer has to be added to the second condition.
bool isDatatypeSubclassOf(DatatypeEnum parent, DatatypeEnum child) {
    if(parent == child) return true;
    return parent == DatatypeEnum::Buffer && (child == DatatypeEnum::ImgFrame || child == DatatypeEnum::CameraControl);
}

}  // namespace dai

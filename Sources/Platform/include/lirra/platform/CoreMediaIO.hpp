#pragma once
// The part of the CoreMediaIO property system the launcher uses: property
// reads and sizes, the presence test, and property listeners delivered on a
// serial queue. One method per CoreMediaIO call; no policy lives here.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lirra/platform/Dispatch.hpp"

namespace lirra::platform {

using CMIOObjectID = std::uint32_t;
using OSStatus = std::int32_t;

// Same layout as the framework's record: selector, scope, element.
struct CMIOObjectPropertyAddress {
    std::uint32_t mSelector;
    std::uint32_t mScope;
    std::uint32_t mElement;
};

inline bool operator==(const CMIOObjectPropertyAddress& a, const CMIOObjectPropertyAddress& b) {
    return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}
inline bool operator!=(const CMIOObjectPropertyAddress& a, const CMIOObjectPropertyAddress& b) {
    return !(a == b);
}

// Four ASCII characters packed big-endian, as CoreMediaIO spells its codes.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

constexpr CMIOObjectID kCMIOObjectSystemObject = 1;
constexpr std::uint32_t kCMIOObjectPropertyScopeGlobal = fourCharCode("glob");
constexpr std::uint32_t kCMIODevicePropertyScopeInput = fourCharCode("inpt");
constexpr std::uint32_t kCMIOObjectPropertyElementMain = 0;
constexpr std::uint32_t kCMIOHardwarePropertyDevices = fourCharCode("dev#");
constexpr std::uint32_t kCMIODevicePropertyDeviceUID = fourCharCode("uid ");
constexpr std::uint32_t kCMIODevicePropertyStreams = fourCharCode("stm#");
constexpr std::uint32_t kCMIOStreamPropertyDirection = fourCharCode("sdir");

constexpr OSStatus kCMIOHardwareNoError = 0;
constexpr OSStatus kCMIOHardwareUnspecifiedError = OSStatus(fourCharCode("what"));
constexpr OSStatus kCMIOHardwareUnknownPropertyError = OSStatus(fourCharCode("who?"));
constexpr OSStatus kCMIOHardwareBadPropertySizeError = OSStatus(fourCharCode("!siz"));
constexpr OSStatus kCMIOHardwareIllegalOperationError = OSStatus(fourCharCode("nope"));
constexpr OSStatus kCMIOHardwareBadObjectError = OSStatus(fourCharCode("!obj"));

// A CoreFoundation string reference as a property read returns it: owned by
// the caller, turned into text with `stringText` and given back with `release`.
using CMIOStringRef = const void*;

// The listener block: number of changed addresses and a pointer to the first
// (or null). Registration and removal identify a listener by this very object,
// so keep the shared_ptr that was registered to remove it again.
using CMIOPropertyListener = std::function<void(std::uint32_t, const CMIOObjectPropertyAddress*)>;
using CMIOListenerBlock = std::shared_ptr<const CMIOPropertyListener>;

class CoreMediaIO {
public:
    virtual ~CoreMediaIO() = default;

    // CMIOObjectHasProperty.
    virtual bool hasProperty(CMIOObjectID object, const CMIOObjectPropertyAddress& address) = 0;
    // CMIOObjectGetPropertyDataSize without qualifier.
    virtual OSStatus getPropertyDataSize(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                         std::uint32_t& dataSize) = 0;
    // CMIOObjectGetPropertyData without qualifier; `dataUsed` receives the bytes filled.
    virtual OSStatus getPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                     std::uint32_t dataSize, std::uint32_t& dataUsed, void* data) = 0;
    // CMIOObjectAddPropertyListenerBlock / CMIOObjectRemovePropertyListenerBlock;
    // the block is delivered on `queue`, which the system keeps while registered.
    virtual OSStatus addPropertyListenerBlock(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                              const std::shared_ptr<SerialQueue>& queue,
                                              const CMIOListenerBlock& block) = 0;
    virtual OSStatus removePropertyListenerBlock(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                                 const std::shared_ptr<SerialQueue>& queue,
                                                 const CMIOListenerBlock& block) = 0;

    // UTF-8 text of a non-null string reference (an empty text when the
    // reference is not a string at all), and its release.
    virtual std::string stringText(CMIOStringRef string) = 0;
    virtual void release(CMIOStringRef string) = 0;
};

}  // namespace lirra::platform

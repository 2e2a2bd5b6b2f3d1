// CoreMediaIO's property calls, one to one. Listener blocks are kept by the
// identity of the callback they wrap, so a removal hands CoreMediaIO the very
// block object that was registered.

#import <Foundation/Foundation.h>
#include <CoreMediaIO/CMIOHardware.h>

#include <map>
#include <mutex>

#include "AppleDispatch.hpp"
#include "ApplePlatform.hpp"

namespace lirra::platform {

static_assert(sizeof(::CMIOObjectPropertyAddress) == sizeof(CMIOObjectPropertyAddress), "same record");

namespace {

::CMIOObjectPropertyAddress native(const CMIOObjectPropertyAddress& address) {
    return ::CMIOObjectPropertyAddress{address.mSelector, address.mScope, address.mElement};
}

dispatch_queue_t nativeQueue(const std::shared_ptr<SerialQueue>& queue) {
    return static_cast<AppleSerialQueue&>(*queue).native();
}

class AppleCoreMediaIO : public CoreMediaIO {
public:
    bool hasProperty(CMIOObjectID object, const CMIOObjectPropertyAddress& address) override {
        const auto a = native(address);
        return CMIOObjectHasProperty(object, &a);
    }

    OSStatus getPropertyDataSize(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                 std::uint32_t& dataSize) override {
        const auto a = native(address);
        UInt32 size = 0;
        const OSStatus status = CMIOObjectGetPropertyDataSize(object, &a, 0, nullptr, &size);
        dataSize = size;
        return status;
    }

    OSStatus getPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address, std::uint32_t dataSize,
                             std::uint32_t& dataUsed, void* data) override {
        const auto a = native(address);
        UInt32 used = 0;
        const OSStatus status = CMIOObjectGetPropertyData(object, &a, 0, nullptr, dataSize, &used, data);
        dataUsed = used;
        return status;
    }

    OSStatus addPropertyListenerBlock(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                      const std::shared_ptr<SerialQueue>& queue,
                                      const CMIOListenerBlock& block) override {
        const auto a = native(address);
        const CMIOListenerBlock callback = block;  // the block keeps its own copy
        CMIOObjectPropertyListenerBlock listener = ^(UInt32 count, const ::CMIOObjectPropertyAddress* addresses) {
          (*callback)(count, reinterpret_cast<const CMIOObjectPropertyAddress*>(addresses));
        };
        const OSStatus status = CMIOObjectAddPropertyListenerBlock(object, &a, nativeQueue(queue), listener);
        if (status == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            registered[block.get()] = listener;
        }
        return status;
    }

    OSStatus removePropertyListenerBlock(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                         const std::shared_ptr<SerialQueue>& queue,
                                         const CMIOListenerBlock& block) override {
        CMIOObjectPropertyListenerBlock listener = nil;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto found = registered.find(block.get());
            if (found == registered.end()) return kCMIOHardwareIllegalOperationError;
            listener = found->second;
            registered.erase(found);
        }
        const auto a = native(address);
        return CMIOObjectRemovePropertyListenerBlock(object, &a, nativeQueue(queue), listener);
    }

    std::string stringText(CMIOStringRef string) override {
        // The property is meant to hold a CFString, but whatever publishes it
        // may put another CoreFoundation type there. That is no text at all:
        // an empty text, which the caller treats as an unrecognised value.
        const auto object = static_cast<CFTypeRef>(string);
        if (CFGetTypeID(object) != CFStringGetTypeID()) return std::string();
        const auto text = static_cast<CFStringRef>(object);
        const CFIndex capacity = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
        std::string out(static_cast<std::size_t>(capacity), '\0');
        if (!CFStringGetCString(text, out.data(), capacity, kCFStringEncodingUTF8)) return std::string();
        out.resize(std::char_traits<char>::length(out.c_str()));
        return out;
    }

    void release(CMIOStringRef string) override { CFRelease(static_cast<CFTypeRef>(string)); }

private:
    std::mutex mutex;  // guards `registered`
    std::map<const void*, CMIOObjectPropertyListenerBlock> registered;
};

}  // namespace

std::shared_ptr<CoreMediaIO> makeAppleCoreMediaIO() {
    return std::make_shared<AppleCoreMediaIO>();
}

}  // namespace lirra::platform

/*
 * Finds the virtual camera among the CoreMediaIO devices, then its input stream that has the
 * demand property, and passes that property's value to the callback as a bool. Three listeners
 * form a chain: a change in the device list or in the camera's streams runs rediscover, which
 * moves the lower listeners to the current objects, and a change of the demand property runs
 * readDemand. start sets up the first link, and the rest follows on the serial queue. Failed reads
 * leave the last report standing, while a listener being replaced or dropped reports false first.
 */
#include "CameraDemandWatcher.hpp"

#include "LirraConstants.hpp"

namespace lirra {

using platform::CMIOObjectPropertyAddress;
using platform::LogLevel;

namespace {

constexpr CMIOObjectPropertyAddress devicesAddress{platform::kCMIOHardwarePropertyDevices,
                                                   platform::kCMIOObjectPropertyScopeGlobal,
                                                   platform::kCMIOObjectPropertyElementMain};
constexpr CMIOObjectPropertyAddress deviceUIDAddress{platform::kCMIODevicePropertyDeviceUID,
                                                     platform::kCMIOObjectPropertyScopeGlobal,
                                                     platform::kCMIOObjectPropertyElementMain};
constexpr CMIOObjectPropertyAddress inputStreamsAddress{platform::kCMIODevicePropertyStreams,
                                                        platform::kCMIODevicePropertyScopeInput,
                                                        platform::kCMIOObjectPropertyElementMain};
constexpr CMIOObjectPropertyAddress directionAddress{platform::kCMIOStreamPropertyDirection,
                                                     platform::kCMIOObjectPropertyScopeGlobal,
                                                     platform::kCMIOObjectPropertyElementMain};
constexpr CMIOObjectPropertyAddress demandAddress{cameraDemandSelector, platform::kCMIOObjectPropertyScopeGlobal,
                                                  platform::kCMIOObjectPropertyElementMain};

// Stream direction CoreMediaIO gives an input stream.
constexpr std::uint32_t inputDirection = 1;

}  // namespace

// The queue is made from the platform member, not from the moved-from parameter. This relies on
// the header declaring platform before queue, since members are initialised in declaration order.
CameraDemandWatcher::CameraDemandWatcher(platform::Platform seams, std::function<void(bool)> callback)
    : platform(std::move(seams)),
      queue(platform.dispatch->makeSerialQueue(std::string(hostBundleIdentifier) + ".demand")),
      onChange(std::move(callback)) {}

void CameraDemandWatcher::start() {
    // The scheduled work holds the watcher until it has run.
    queue->async([self = shared_from_this()] {
        // Checked on the serial queue, so two start calls cannot both register a device listener.
        if (self->deviceListener) return;
        self->deviceListener = self->listen(platform::kCMIOObjectSystemObject, devicesAddress,
                                            self->runs(&CameraDemandWatcher::rediscover));
        // The listener reports later changes only, so the devices already present need this first
        // pass. Registering before reading means that a device arriving in between is not missed.
        if (self->deviceListener) self->rediscover();
    });
}

// A listener callback: reaches the watcher through a weak hold and does
// nothing once it is gone.
std::function<void()> CameraDemandWatcher::runs(void (CameraDemandWatcher::*operation)()) {
    // A strong hold here would form a cycle, because the watcher's slots own the listener blocks
    // and the blocks own this function. The locked pointer keeps the watcher alive until the
    // operation returns.
    return [weak = weak_from_this(), operation] {
        if (auto self = weak.lock()) ((*self).*operation)();
    };
}

platform::Logger& CameraDemandWatcher::logger() {
    if (!log) {
        auto identifier = platform.bundles->mainBundle()->bundleIdentifier();
        log = platform.logging->makeLogger(identifier ? *identifier : std::string(hostBundleIdentifier), "demand");
    }
    return *log;
}

std::optional<CameraDemandWatcher::Listener> CameraDemandWatcher::listen(ObjectID object, const Address& address,
                                                                         std::function<void()> changed) {
    // The same block object goes into the returned Listener, because remove must hand CoreMediaIO
    // the block that was registered.
    auto block = std::make_shared<const platform::CMIOPropertyListener>(
        [changed = std::move(changed)](std::uint32_t, const CMIOObjectPropertyAddress*) { changed(); });
    const platform::OSStatus status = platform.coreMediaIO->addPropertyListenerBlock(object, address, queue, block);
    if (status != 0) {
        platform::log(logger(), LogLevel::error, "Could not watch CMIO object %u: %d", object, status);
        return std::nullopt;
    }
    return Listener{object, address, std::move(block)};
}

// Empties the slot whatever status the removal returns, so the caller can register a replacement.
// An empty slot is left alone, which lets rediscover call this without checking.
void CameraDemandWatcher::remove(std::optional<Listener>& slot) {
    if (!slot) return;
    const platform::OSStatus status =
        platform.coreMediaIO->removePropertyListenerBlock(slot->object, slot->address, queue, slot->block);
    if (status != 0)
        platform::log(logger(), LogLevel::debug, "CMIO listener removal for %u returned %d", slot->object, status);
    slot.reset();
}

// Reads a list in two steps, size first and then contents. An empty vector means there are no
// objects, while nullopt means the list could not be read; rediscover depends on the difference,
// since only a successful read may count as the camera having gone.
std::optional<std::vector<CameraDemandWatcher::ObjectID>> CameraDemandWatcher::objects(ObjectID object,
                                                                                       const Address& address) {
    std::uint32_t size = 0;
    platform::OSStatus status = platform.coreMediaIO->getPropertyDataSize(object, address, size);
    if (status != 0) {
        platform::log(logger(), LogLevel::debug, "Could not size CMIO object list for %u: %d", object, status);
        return std::nullopt;
    }
    if (size % sizeof(ObjectID) != 0) return std::nullopt;
    if (size == 0) return std::vector<ObjectID>();
    std::vector<ObjectID> ids(size / sizeof(ObjectID), 0);
    std::uint32_t used = 0;
    status = platform.coreMediaIO->getPropertyData(object, address, size, used, ids.data());
    if (status == 0 && used <= size) {
        // The list can shrink between the two calls: if 12 bytes were announced and 8 were
        // written, the three 4-byte slots are cut to two ids and no zero id is left at the end.
        ids.resize(used / sizeof(ObjectID));
        return ids;
    }
    platform::log(logger(), LogLevel::debug, "Could not read CMIO object list for %u: %d", object, status);
    return std::nullopt;
}

std::optional<std::string> CameraDemandWatcher::string(ObjectID object, const Address& address) {
    platform::CMIOStringRef reference = nullptr;
    std::uint32_t used = 0;
    const platform::OSStatus status =
        platform.coreMediaIO->getPropertyData(object, address, sizeof reference, used, &reference);
    if (status != 0 || used != sizeof reference || reference == nullptr) return std::nullopt;
    // The text must be taken before the release, which may free the string.
    std::string text = platform.coreMediaIO->stringText(reference);
    platform.coreMediaIO->release(reference);  // the read hands the reference to us
    return text;
}

// Safe to repeat: listeners already on the right objects stay registered, so a run without changes
// ends in a plain demand reading.
void CameraDemandWatcher::rediscover() {
    const auto devices = objects(platform::kCMIOObjectSystemObject, devicesAddress);
    // An unreadable device list proves nothing about the camera, so the current listeners stay.
    if (!devices) return;

    std::optional<ObjectID> camera;
    for (ObjectID device : *devices) {
        // A device whose UID cannot be read gives nullopt, which never equals the wanted UID, so
        // it is skipped.
        if (string(device, deviceUIDAddress) == std::optional<std::string>(virtualCameraUID)) {
            camera = device;
            break;
        }
    }

    // True unless the listener already sits on the found camera or both are absent. With a
    // listener on device 40, finding 40 changes nothing, finding 52 moves it, and finding no
    // camera removes it.
    if (!(streamsListener && camera && streamsListener->object == *camera) && (camera || streamsListener)) {
        remove(streamsListener);
        // The demand listener belongs to a stream of the previous camera, so it goes too, and the
        // step below registers a new one if a stream is found.
        remove(demandListener);
        onChange(false);
        if (camera) streamsListener = listen(*camera, inputStreamsAddress, runs(&CameraDemandWatcher::rediscover));
    }

    std::optional<ObjectID> demandStream;
    if (camera) {
        const auto streams = objects(*camera, inputStreamsAddress);
        if (!streams) return;
        for (ObjectID stream : *streams) {
            std::uint32_t direction = 0;
            std::uint32_t used = 0;
            // The conditions run in order, so a failed or short read is rejected before direction
            // is trusted, and the demand property is looked up only on input streams.
            if (platform.coreMediaIO->getPropertyData(stream, directionAddress, sizeof direction, used, &direction) ==
                    0 &&
                used == sizeof direction && direction == inputDirection &&
                platform.coreMediaIO->hasProperty(stream, demandAddress)) {
                demandStream = stream;
                break;
            }
        }
    }

    // Same rule as for the camera: act only when the wanted stream and the watched one differ.
    if (!(demandListener && demandStream && demandListener->object == *demandStream) &&
        (demandStream || demandListener)) {
        remove(demandListener);
        onChange(false);
        if (demandStream) demandListener = listen(*demandStream, demandAddress, runs(&CameraDemandWatcher::readDemand));
    }

    // Registration does not deliver the present value, so it is read here. Without a demand
    // listener this does nothing.
    readDemand();
}

// Reports only an exact "0" or "1"; an unreadable or other value leaves the callback uncalled, so
// its last value stands.
void CameraDemandWatcher::readDemand() {
    if (!demandListener) return;
    const auto text = string(demandListener->object, demandAddress);
    if (!text) return;
    if (*text == "0") {
        onChange(false);
    } else if (*text == "1") {
        onChange(true);
    } else {
        platform::log(logger(), LogLevel::error, "Unrecognized camera demand value: %{public}s", text->c_str());
    }
}

}  // namespace lirra

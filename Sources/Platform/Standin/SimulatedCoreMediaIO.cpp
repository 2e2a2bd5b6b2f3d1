/*
 * Keeps property values in memory, keyed by object and the three address fields, and answers size,
 * read and listener calls from them. The setters go through store(), which changes the value under
 * the mutex and then posts the listener blocks to their own queues. Faults set for a key override
 * what the size, read and listener calls report. Strings handed out by reads are tracked until
 * release() or the destructor deletes them.
 */
#include "lirra/standin/SimulatedCoreMediaIO.hpp"

#include <algorithm>
#include <cstring>

namespace lirra::standin {

using platform::CMIOListenerBlock;
using platform::SerialQueue;

// Frees the strings that were read but never released; references still held by callers are
// invalid afterwards.
SimulatedCoreMediaIO::~SimulatedCoreMediaIO() {
    for (const std::string* s : strings) delete s;
}

SimulatedCoreMediaIO::Key SimulatedCoreMediaIO::key(ObjectID object, const Address& address) {
    return Key{object, address.mSelector, address.mScope, address.mElement};
}

// A nullopt value erases the property, while its listeners stay registered and can still be
// notified.
void SimulatedCoreMediaIO::store(ObjectID object, const Address& address, std::optional<Value> value, bool notify) {
    std::vector<Registration> toNotify;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (value) {
            values[key(object, address)] = std::move(*value);
        } else {
            values.erase(key(object, address));
        }
        if (notify) {
            auto found = listeners.find(key(object, address));
            // The list is copied so that delivery can happen without the lock. A listener removed
            // after this copy still gets this notification.
            if (found != listeners.end()) toNotify = found->second;
        }
    }
    deliver(toNotify, address);
}

void SimulatedCoreMediaIO::deliver(const std::vector<Registration>& registrations, const Address& address) {
    for (const Registration& registration : registrations) {
        // The address is captured by value because the caller's may be gone when the queue runs.
        // The listener receives a count of 1 and a pointer to that copy, valid only during the
        // call.
        registration.queue->async([block = registration.block, address] { (*block)(1, &address); });
    }
}

void SimulatedCoreMediaIO::setObjectList(ObjectID object, const Address& address, const std::vector<ObjectID>& ids,
                                         bool notify) {
    Value value;
    value.bytes.resize(ids.size() * sizeof(ObjectID));
    // An empty vector may have a null data pointer, which memcpy does not accept even for zero
    // bytes. The empty list is still stored, as a present property of size 0.
    if (!ids.empty()) std::memcpy(value.bytes.data(), ids.data(), value.bytes.size());
    store(object, address, std::move(value), notify);
}

void SimulatedCoreMediaIO::setUInt32(ObjectID object, const Address& address, std::uint32_t number, bool notify) {
    Value value;
    value.bytes.resize(sizeof number);
    std::memcpy(value.bytes.data(), &number, sizeof number);
    store(object, address, std::move(value), notify);
}

// Without text the property still exists, but reading it succeeds with a null reference;
// removeProperty() makes it unknown instead.
void SimulatedCoreMediaIO::setString(ObjectID object, const Address& address, std::optional<std::string> text,
                                     bool notify) {
    Value value;
    value.isString = true;
    value.text = std::move(text);
    store(object, address, std::move(value), notify);
}

void SimulatedCoreMediaIO::setBytes(ObjectID object, const Address& address, std::vector<std::uint8_t> bytes,
                                    bool notify) {
    Value value;
    value.bytes = std::move(bytes);
    store(object, address, std::move(value), notify);
}

void SimulatedCoreMediaIO::removeProperty(ObjectID object, const Address& address, bool notify) {
    store(object, address, std::nullopt, notify);
}

// Replaces the whole fault set for this property, so passing a default Faults ends the injection.
void SimulatedCoreMediaIO::setFaults(ObjectID object, const Address& address, const Faults& injected) {
    std::lock_guard<std::mutex> lock(mutex);
    faults[key(object, address)] = injected;
}

// Calls the listeners without touching the value, and works even when the property has no value.
void SimulatedCoreMediaIO::notify(ObjectID object, const Address& address) {
    std::vector<Registration> toNotify;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = listeners.find(key(object, address));
        if (found != listeners.end()) toNotify = found->second;
    }
    deliver(toNotify, address);
}

std::size_t SimulatedCoreMediaIO::listenerCount(ObjectID object, const Address& address) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = listeners.find(key(object, address));
    return found == listeners.end() ? 0 : found->second.size();
}

std::size_t SimulatedCoreMediaIO::listenerCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t count = 0;
    for (const auto& entry : listeners) count += entry.second.size();
    return count;
}

// Counts attempts, including those refused by an injected status. It can therefore exceed the
// number of listeners registered.
int SimulatedCoreMediaIO::addCalls(ObjectID object, const Address& address) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = adds.find(key(object, address));
    return found == adds.end() ? 0 : found->second;
}

// Counts attempts too, so removals that failed or matched nothing are included.
int SimulatedCoreMediaIO::removeCalls(ObjectID object, const Address& address) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = removes.find(key(object, address));
    return found == removes.end() ? 0 : found->second;
}

// Labels form a set, so several listeners on equally named queues give one entry.
std::set<std::string> SimulatedCoreMediaIO::listenerQueueLabels() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::set<std::string> labels;
    for (const auto& entry : listeners)
        for (const Registration& registration : entry.second) labels.insert(registration.queue->label());
    return labels;
}

std::size_t SimulatedCoreMediaIO::liveStrings() const {
    std::lock_guard<std::mutex> lock(mutex);
    return strings.size();
}

// Looks only at stored values: a property with injected faults is still present, and one with
// faults but no value is not.
bool SimulatedCoreMediaIO::hasProperty(ObjectID object, const Address& address) {
    std::lock_guard<std::mutex> lock(mutex);
    return values.count(key(object, address)) != 0;
}

platform::OSStatus SimulatedCoreMediaIO::getPropertyDataSize(ObjectID object, const Address& address,
                                                             std::uint32_t& dataSize) {
    std::lock_guard<std::mutex> lock(mutex);
    // The count() check comes first because operator[] alone would add an entry for each property
    // queried.
    const Faults injected = faults.count(key(object, address)) ? faults[key(object, address)] : Faults{};
    // An injected status wins even over an unknown property, and dataSize is left untouched.
    if (injected.sizeStatus != 0) return injected.sizeStatus;
    auto found = values.find(key(object, address));
    if (found == values.end()) return platform::kCMIOHardwareUnknownPropertyError;
    const Value& value = found->second;
    // A string's size is that of the reference, not of its text. An injected size changes only
    // this report: 8 stored bytes reported as 12 still read as 8.
    dataSize = injected.reportedSize.value_or(value.isString ? std::uint32_t(sizeof(platform::CMIOStringRef))
                                                             : std::uint32_t(value.bytes.size()));
    return platform::kCMIOHardwareNoError;
}

platform::OSStatus SimulatedCoreMediaIO::getPropertyData(ObjectID object, const Address& address,
                                                         std::uint32_t dataSize, std::uint32_t& dataUsed, void* data) {
    std::lock_guard<std::mutex> lock(mutex);
    const Faults injected = faults.count(key(object, address)) ? faults[key(object, address)] : Faults{};
    if (injected.readStatus != 0) return injected.readStatus;
    auto found = values.find(key(object, address));
    if (found == values.end()) return platform::kCMIOHardwareUnknownPropertyError;
    const Value& value = found->second;
    if (value.isString) {
        // A reference cannot be cut short, so a small buffer is an error here, unlike for plain
        // bytes below.
        if (dataSize < sizeof(platform::CMIOStringRef)) return platform::kCMIOHardwareBadPropertySizeError;
        const std::string* reference = nullptr;
        if (value.text) {
            // Each read allocates its own copy, which the caller gives back through release().
            // Later changes to the property do not alter it.
            reference = new std::string(*value.text);
            strings.insert(reference);
        }
        platform::CMIOStringRef out = reference;
        std::memcpy(data, &out, sizeof out);
        dataUsed = injected.dataUsed.value_or(std::uint32_t(sizeof out));
        return platform::kCMIOHardwareNoError;
    }
    // A short buffer truncates and still succeeds: with 12 bytes stored and room for 4, 4 are
    // copied and dataUsed is 4. A larger buffer keeps its remaining bytes unchanged.
    const std::size_t copied = std::min<std::size_t>(dataSize, value.bytes.size());
    if (copied != 0) std::memcpy(data, value.bytes.data(), copied);
    // An injected dataUsed alters the reported count, not the number of bytes copied.
    dataUsed = injected.dataUsed.value_or(std::uint32_t(copied));
    return platform::kCMIOHardwareNoError;
}

platform::OSStatus SimulatedCoreMediaIO::addPropertyListenerBlock(ObjectID object, const Address& address,
                                                                  const std::shared_ptr<SerialQueue>& queue,
                                                                  const CMIOListenerBlock& block) {
    std::lock_guard<std::mutex> lock(mutex);
    // Counted before the fault check, so failed attempts show up in addCalls().
    ++adds[key(object, address)];
    auto found = faults.find(key(object, address));
    if (found != faults.end() && found->second.addStatus != 0) return found->second.addStatus;
    // Duplicates are not merged: the same block and queue added twice are called twice per change
    // and need two removals.
    listeners[key(object, address)].push_back(Registration{queue, block});
    return platform::kCMIOHardwareNoError;
}

platform::OSStatus SimulatedCoreMediaIO::removePropertyListenerBlock(ObjectID object, const Address& address,
                                                                     const std::shared_ptr<SerialQueue>& queue,
                                                                     const CMIOListenerBlock& block) {
    std::lock_guard<std::mutex> lock(mutex);
    ++removes[key(object, address)];
    auto found = faults.find(key(object, address));
    if (found != faults.end() && found->second.removeStatus != 0) return found->second.removeStatus;
    // This may create an empty list for the key, which is harmless because listener counts add up
    // list sizes, not keys.
    auto& registered = listeners[key(object, address)];
    // Block and queue must both match the registration, and only the first match is erased. The
    // same block on another queue gives the illegal-operation status.
    auto match = std::find_if(registered.begin(), registered.end(), [&](const Registration& registration) {
        return registration.block == block && registration.queue == queue;
    });
    if (match == registered.end()) return platform::kCMIOHardwareIllegalOperationError;
    registered.erase(match);
    return platform::kCMIOHardwareNoError;
}

// The reference must be non-null and not yet released, as it is dereferenced directly.
std::string SimulatedCoreMediaIO::stringText(platform::CMIOStringRef string) {
    return *static_cast<const std::string*>(string);
}

void SimulatedCoreMediaIO::release(platform::CMIOStringRef string) {
    std::lock_guard<std::mutex> lock(mutex);
    auto reference = static_cast<const std::string*>(string);
    // Only a reference still in the set is deleted, so null or one this object never handed out is
    // ignored.
    if (strings.erase(reference) != 0) delete reference;
}

}  // namespace lirra::standin

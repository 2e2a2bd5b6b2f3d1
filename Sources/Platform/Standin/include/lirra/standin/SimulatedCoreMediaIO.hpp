#pragma once
// A simulated CoreMediaIO object and property store. Tests (or the launcher's
// stand-in script) build objects and properties; each change notifies the
// property's listeners, each on the queue it was registered with. Refusals and
// odd answers are injected per property with `setFaults`.
// Thread-safe: the store's lock is never held while a queue runs a listener.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lirra/platform/CoreMediaIO.hpp"

namespace lirra::standin {

class SimulatedCoreMediaIO : public platform::CoreMediaIO {
public:
    using ObjectID = platform::CMIOObjectID;
    using Address = platform::CMIOObjectPropertyAddress;
    using OSStatus = platform::OSStatus;

    struct Faults {
        OSStatus sizeStatus = 0;                    // answer of the size query
        std::optional<std::uint32_t> reportedSize;  // size reported instead of the real one
        OSStatus readStatus = 0;                    // answer of the read
        std::optional<std::uint32_t> dataUsed;      // filled size reported instead of the real one
        OSStatus addStatus = 0;                     // answer of listener registration
        OSStatus removeStatus = 0;                  // answer of listener removal (listener stays)
    };

    ~SimulatedCoreMediaIO() override;

    // Property values; each setter notifies the property's listeners unless told not to.
    void setObjectList(ObjectID object, const Address& address, const std::vector<ObjectID>& ids, bool notify = true);
    void setUInt32(ObjectID object, const Address& address, std::uint32_t value, bool notify = true);
    // A string property; nothing stands for a null string reference.
    void setString(ObjectID object, const Address& address, std::optional<std::string> text, bool notify = true);
    void setBytes(ObjectID object, const Address& address, std::vector<std::uint8_t> bytes, bool notify = true);
    void removeProperty(ObjectID object, const Address& address, bool notify = true);
    void setFaults(ObjectID object, const Address& address, const Faults& faults);
    // Fires the property's listeners without a change.
    void notify(ObjectID object, const Address& address);

    // Observation.
    std::size_t listenerCount(ObjectID object, const Address& address) const;
    std::size_t listenerCount() const;
    int addCalls(ObjectID object, const Address& address) const;
    int removeCalls(ObjectID object, const Address& address) const;
    std::set<std::string> listenerQueueLabels() const;
    // String references handed out and not yet released.
    std::size_t liveStrings() const;

    // platform::CoreMediaIO
    bool hasProperty(ObjectID object, const Address& address) override;
    OSStatus getPropertyDataSize(ObjectID object, const Address& address, std::uint32_t& dataSize) override;
    OSStatus getPropertyData(ObjectID object, const Address& address, std::uint32_t dataSize, std::uint32_t& dataUsed,
                             void* data) override;
    OSStatus addPropertyListenerBlock(ObjectID object, const Address& address,
                                      const std::shared_ptr<platform::SerialQueue>& queue,
                                      const platform::CMIOListenerBlock& block) override;
    OSStatus removePropertyListenerBlock(ObjectID object, const Address& address,
                                         const std::shared_ptr<platform::SerialQueue>& queue,
                                         const platform::CMIOListenerBlock& block) override;
    std::string stringText(platform::CMIOStringRef string) override;
    void release(platform::CMIOStringRef string) override;

private:
    using Key = std::tuple<ObjectID, std::uint32_t, std::uint32_t, std::uint32_t>;
    static Key key(ObjectID object, const Address& address);

    struct Value {
        bool isString = false;
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> text;
    };
    struct Registration {
        std::shared_ptr<platform::SerialQueue> queue;
        platform::CMIOListenerBlock block;
    };

    void store(ObjectID object, const Address& address, std::optional<Value> value, bool notify);
    void deliver(const std::vector<Registration>& listeners, const Address& address);

    mutable std::mutex mutex;
    std::map<Key, Value> values;
    std::map<Key, Faults> faults;
    std::map<Key, std::vector<Registration>> listeners;
    std::map<Key, int> adds;
    std::map<Key, int> removes;
    std::set<const std::string*> strings;  // owned until released (or the store goes)
};

}  // namespace lirra::standin

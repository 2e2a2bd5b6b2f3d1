#pragma once
// Watches CoreMediaIO for demand on the virtual camera and reports every
// demand reading.
//
// Threads: `start()` may be called from any thread; everything else runs on
// the watcher's serial queue, which is also the queue CoreMediaIO delivers the
// listeners on, so the listener slots need no lock. `onChange` is called
// synchronously on that queue and must return quickly without calling back
// into the watcher.
//
// Ownership: create with std::make_shared. Registered listeners hold the
// watcher weakly (and are never unregistered when it goes: they then do
// nothing); the work `start()` schedules holds it strongly until it has run.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lirra/platform/Platform.hpp"

namespace lirra {

class CameraDemandWatcher : public std::enable_shared_from_this<CameraDemandWatcher> {
public:
    using ObjectID = platform::CMIOObjectID;
    using Address = platform::CMIOObjectPropertyAddress;

    // One registered property listener, kept so that it can be removed again.
    struct Listener {
        ObjectID object;
        Address address;
        platform::CMIOListenerBlock block;  // ignores its arguments and calls `changed`
    };

    // Stores the callback and creates the queue; touches no CoreMediaIO.
    CameraDemandWatcher(platform::Platform platform, std::function<void(bool)> onChange);

    CameraDemandWatcher(const CameraDemandWatcher&) = delete;
    CameraDemandWatcher& operator=(const CameraDemandWatcher&) = delete;

    // Schedules the first discovery on the queue and returns. Does nothing
    // more once the device listener is registered; after a refused
    // registration a later call tries again.
    void start();

private:
    // All below: watcher queue only.
    std::optional<Listener> listen(ObjectID object, const Address& address, std::function<void()> changed);
    void remove(std::optional<Listener>& slot);
    std::optional<std::vector<ObjectID>> objects(ObjectID object, const Address& address);
    std::optional<std::string> string(ObjectID object, const Address& address);
    void rediscover();
    void readDemand();
    std::function<void()> runs(void (CameraDemandWatcher::*operation)());
    platform::Logger& logger();

    platform::Platform platform;
    std::shared_ptr<platform::SerialQueue> queue;
    std::function<void(bool)> onChange;
    std::optional<Listener> deviceListener;
    std::optional<Listener> streamsListener;
    std::optional<Listener> demandListener;
    std::shared_ptr<platform::Logger> log;  // made on first use
};

}  // namespace lirra

// The simulated camera bus: the cameras, their states and the timed state
// changes between them. One process-wide instance (Bus::instance()).
//
// Locking: Bus::mutex guards every field of Bus and of Camera unless a field
// says otherwise. It is a leaf lock for everything outside this file: code
// holding it never takes a queue or session lock. Waits inside the boot calls
// release it (condition variable 'changed', notified on every state change).
//
// Threads: callers' threads run the boot calls; the timer thread carries out
// scheduled state changes (a camera coming back after leaving the bus). The
// timer thread starts at the first scheduled change and lives until process
// exit; it is housekeeping and not counted in liveCounts().threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "depthai/xlink/XLinkConnection.hpp"
#include "lirra/sim/Simulator.hpp"
#include "world/CameraState.hpp"
#include "world/Scenario.hpp"

namespace lirra::sim::detail {

using SteadyClock = std::chrono::steady_clock;

// One simulated camera.
struct Camera {
    explicit Camera(CameraConfig s) : config(std::move(s)), mxid(config.mxid), state(config.state) {}

    CameraConfig config;                            // as loaded; config.state is where it reboots to
    std::string mxid;                               // current MX id (returnsAs changes it)
    CamState state;                                 // current state
    std::optional<XLinkDeviceState_t> listedState;  // set by tests: listed in this raw XLink state instead
    bool onBus = true;                              // false once unplugged or replaced
    bool connected = false;                         // a device connection runs its firmware
    bool bootloaderConnected = false;
    bool busy = false;                                        // a boot is in progress on it
    std::uint64_t epoch = 0;                                  // bumped on every state change
    SteadyClock::time_point stateSince = SteadyClock::now();  // when the state was entered
    int usbId = -1;                                           // id in the USB view, -1 if none
    // Booted after an upload: the host's speed limit from the board
    // configuration of that upload; the camera then runs at the slower of
    // it and its link. Gone when it reboots what it booted at first.
    std::optional<dai::UsbSpeed> speedLimit;
    // The speed it enumerates at now: high speed in ROM boot (the VPU's
    // ROM), the slower of its link and its limit when booted, its link
    // otherwise. Caller holds the bus lock.
    dai::UsbSpeed speed() const;
    std::vector<ControlMessage> journal;
    std::optional<lirra::sim::PipelineSettings> startedPipeline;  // the last pipeline started on it
    int deviceResets = 0;                                         // link resets of device closes that reached the camera
    std::atomic<long long> framesProduced{0};                     // written by the stream thread, no lock
    std::atomic<long long> framesDroppedOnLink{0};                // of the session: frames the link could not carry
};

class Bus {
 public:
    static Bus& instance();

    std::mutex mutex;
    std::condition_variable changed;

    // Loads the scenario (env or built-in) when nothing is loaded; throws
    // std::runtime_error when the scenario file is bad. Caller holds mutex.
    void ensureLoaded(std::unique_lock<std::mutex>& lock);
    // Replaces the bus. Caller holds mutex.
    void install(Scenario scenario);
    void forget();
    // Scenario-level settings (its cameras live on the bus). Caller holds mutex.
    const Scenario& scenario() const { return settings; }

    // Time scaling of boot-related delays.
    SteadyClock::duration scaled(double ms) const;
    SteadyClock::duration scaled(std::chrono::milliseconds ms) const;
    // A timeout read from the environment by the rule of Environment.hpp
    // ('unit' is the variable's unit), scaled.
    SteadyClock::duration envTimeout(const char* var, std::chrono::milliseconds unit, std::chrono::milliseconds dflt) const;
    // DEPTHAI_BOOTUP_TIMEOUT (ms) or WAIT_FOR_BOOTUP_TIMEOUT, scaled.
    SteadyClock::duration bootupTimeout() const;

    // Cameras on the bus (not off-bus), in bus order.
    std::shared_ptr<Camera> findByMxid(const std::string& mxid, bool includeOffBus = false) const;
    std::shared_ptr<Camera> findByName(const std::string& name, bool includeOffBus = false) const;
    // By scenario MX id or current MX id, on or off the bus.
    std::shared_ptr<Camera> findAny(const std::string& mxid) const;
    // The first camera on the bus (not off-bus) for which pred(camera) holds.
    template <class Pred>
    std::shared_ptr<Camera> findOnBus(Pred pred) const {
        for(const auto& c : cameras) {
            if(c->state != CamState::OffBus && pred(*c)) return c;
        }
        return nullptr;
    }
    int onBusCount() const;
    dai::DeviceInfo infoOf(const Camera& cam) const;

    // Control interface: a camera plugged in (throws std::invalid_argument
    // on a duplicate MX id) or pulled out. Caller holds mutex.
    void plug(CameraConfig config);
    void unplug(const std::shared_ptr<Camera>& cam);

    // Enumeration with the failure injection and counting, in the order the
    // scenario asks for; invalid devices included. Caller holds mutex.
    std::vector<dai::DeviceInfo> enumerate();
    // The next 'count' enumerations (-1: all) throw 'what'. Caller holds mutex.
    void failEnumerations(int count, std::string what);
    int enumerationCount() const { return enumCount; }

    // State changes. Caller holds mutex.
    void setState(Camera& cam, CamState s);
    // Leaves the bus now and comes back in 'after' once 'delay' has passed
    // (with 'newMxid' when given).
    void leaveBus(const std::shared_ptr<Camera>& cam, CamState after, SteadyClock::duration delay, std::optional<std::string> newMxid = std::nullopt);
    // Reboots into the state it started in, with the original MX id.
    void rebootToInitial(const std::shared_ptr<Camera>& cam);

    // Whether a state change falls due by `t` and has not been carried out
    // yet. Caller holds mutex.
    bool dueBy(SteadyClock::time_point t) const { return !events.empty() && events.begin()->first <= t; }

    // Waits (releasing the lock) until pred() or the deadline; returns pred().
    // Simulated time stays consistent however busy the machine is: a state
    // change that falls due before the deadline is always carried out (by
    // the timer thread, which notifies `changed`) before the wait may time
    // out, so a starved timer never turns into a spurious "not found".
    template <class Pred>
    bool waitUntil(std::unique_lock<std::mutex>& lock, SteadyClock::time_point deadline, Pred pred) {
        while(!pred()) {
            if(SteadyClock::now() < deadline) {
                changed.wait_until(lock, deadline);
            } else if(dueBy(deadline)) {
                changed.wait(lock);  // the timer is behind: let it catch up
            } else {
                return pred();
            }
        }
        return true;
    }

    // Counters. The crash-dump waits and the messages in flight: caller
    // holds mutex. The live counts are atomics, changed without the lock.
    void noteCrashDumpWait() { ++crashDumps; }
    int crashDumpWaits() const { return crashDumps; }
    // Time depthai-core's searches spent after their camera was there to be
    // found (see searchSlack() in Simulator.hpp). Caller holds mutex.
    void noteSearchSlack(SteadyClock::duration d) { searchSlackSum += d; }
    SteadyClock::duration searchSlack() const { return searchSlackSum; }
    // While set, DeviceBootloader::close() does not return (see
    // holdBootloaderCloses in Simulator.hpp). Caller holds mutex.
    bool bootloaderClosesHeld = false;
    // While set, dai::Device::close() does not return once it has reset the
    // link (see holdDeviceCloses in Simulator.hpp). Caller holds mutex.
    bool deviceClosesHeld = false;
    // Messages accepted by input queues and not yet handed to a device, for
    // controlJournal's "everything sent before the call" promise; the
    // settling takes the lock itself and notifies `changed`.
    void inputAccepted();
    void inputsSettled(int count);
    // Waits (releasing the lock, at most 'timeout') until no message is in
    // flight.
    void waitForInputsDelivered(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout);
    void connectionOpened() { liveConnections.fetch_add(1); }
    void connectionClosed() { liveConnections.fetch_sub(1); }
    void queueOpened() { liveQueues.fetch_add(1); }
    void queueClosed() { liveQueues.fetch_sub(1); }
    void threadStarted() { liveThreads.fetch_add(1); }
    void threadEnded() { liveThreads.fetch_sub(1); }
    // Caller holds mutex (for the pending transitions).
    LiveCounts liveCounts() const;

    // Stops the timer thread and drops the USB view (process exit).
    void shutdown();

 private:
    Bus() = default;
    struct Event {
        std::shared_ptr<Camera> cam;
        std::uint64_t epoch;
        CamState state;
        std::optional<std::string> newMxid;
    };
    void timerLoop();
    void resetCounters();
    // The USB view (UsbView.cpp).
    void usbSync(Camera& cam);
    void usbRemove(Camera& cam);
    void usbClear();
    void ensureUsb();

    Scenario settings;  // scenario-level flags (cameras live in 'cameras')
    bool loaded = false;
    std::optional<std::string> loadError;
    std::vector<std::shared_ptr<Camera>> cameras;
    int failEnumRemaining = 0;
    std::string failEnumWhat;
    int enumCount = 0;
    int crashDumps = 0;  // device closes that waited for a crash dump
    SteadyClock::duration searchSlackSum{};
    int inputsInFlight = 0;  // messages accepted by input queues, not yet handed to a device
    std::atomic<int> liveConnections{0};
    std::atomic<int> liveQueues{0};
    std::atomic<int> liveThreads{0};

    std::multimap<SteadyClock::time_point, Event> events;
    std::condition_variable timerWake;
    std::thread timer;
    bool timerStop = false;
    struct Usb;
    std::shared_ptr<Usb> usb;
    bool usbChecked = false;
};

}  // namespace lirra::sim::detail

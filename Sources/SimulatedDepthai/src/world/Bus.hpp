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

#include <nlohmann/json.hpp>

#include "XLink/XLinkPublicDefines.h"
#include "depthai-shared/common/UsbSpeed.hpp"
#include "depthai/xlink/XLinkConnection.hpp"
#include "lirra/sim/Simulator.hpp"

namespace lirra::sim::detail {

using SteadyClock = std::chrono::steady_clock;

enum class CamState { CameraMode, Booted, Bootloader, Unbooted, FlashBooted, OffBus };

const char* stateText(CamState s);
std::optional<CamState> parseState(const std::string& text);
XLinkDeviceState_t xlinkState(CamState s);

struct Faults {
    std::optional<std::string> jumpFails;
    bool staysInCameraMode = false;
    std::optional<std::string> romBootFails;
    bool staysInBootloader = false;
    std::optional<std::string> returnsAs;
    std::optional<std::string> uploadFails;
    std::optional<long long> lostAfterFrames;
    std::optional<long long> stallsAfterFrames;
    std::optional<long long> sendFailsAfter;
    std::optional<std::string> closeFailsText;
    bool closeFailsNonStd = false;
};

struct CameraConfig {
    std::string mxid;
    std::string name;
    CamState state = CamState::CameraMode;
    std::string sensor = "IMX378";
    dai::UsbSpeed usbSpeed = dai::UsbSpeed::SUPER;
    double latencyMs = 35;
    double offBusMs = 1000;
    double bootMs = 1000;
    double uploadMs = 2000;
    // What XLink reports for the device; anything but X_LINK_SUCCESS makes
    // it invalid: left out when skipInvalidDevices is true, never bootable.
    XLinkError_t status = X_LINK_SUCCESS;
    Faults faults;
};

struct Scenario {
    double timeScale = 1.0;
    bool embeddedFirmwareMissing = false;
    bool pipelineSerializationFails = false;
    // USB work of one enumeration (scaled by timeScale), and whether the
    // cameras come back in a different order from one enumeration to the next.
    double enumerationMs = 30;
    bool enumerationOrderVaries = false;
    std::vector<CameraConfig> cameras;
};

// Scenario texts of the XLink statuses a camera can be reported with.
const char* statusText(XLinkError_t status);
std::optional<XLinkError_t> parseStatus(const std::string& text);

// Parsing; throw std::invalid_argument with a message that names the
// offending field.
Scenario parseScenario(const std::string& jsonText);
CameraConfig parseCamera(const nlohmann::json& j, const std::string& where);
Faults parseFaults(const nlohmann::json& j, const std::string& where);

// One simulated camera.
struct Camera {
    explicit Camera(CameraConfig s) : config(std::move(s)), mxid(config.mxid), state(config.state) {}

    CameraConfig config;              // as loaded; config.state is where it reboots to
    std::string mxid;             // current MX id (returnsAs changes it)
    CamState state;               // current state
    bool onBus = true;            // false once unplugged or replaced
    bool connected = false;       // a device connection runs its firmware
    bool bootloaderConnected = false;
    bool busy = false;            // a boot is in progress on it
    std::uint64_t epoch = 0;      // bumped on every state change
    int usbId = -1;               // id in the USB view, -1 if none
    std::vector<ControlMessage> journal;
    std::atomic<long long> framesProduced{0};  // written by the stream thread, no lock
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

    // Time scaling of boot-related delays.
    SteadyClock::duration scaled(double ms) const;
    SteadyClock::duration scaled(std::chrono::milliseconds ms) const;

    // Cameras on the bus (not off-bus), in bus order.
    std::shared_ptr<Camera> findByMxid(const std::string& mxid, bool includeOffBus = false) const;
    std::shared_ptr<Camera> findByName(const std::string& name, bool includeOffBus = false) const;
    // By scenario MX id or current MX id, on or off the bus.
    std::shared_ptr<Camera> findAny(const std::string& mxid) const;
    dai::DeviceInfo infoOf(const Camera& cam) const;

    // Enumeration with the failure injection and counting, in the order the
    // scenario asks for; invalid devices included. Caller holds mutex.
    std::vector<dai::DeviceInfo> enumerate();

    // State changes. Caller holds mutex.
    void setState(Camera& cam, CamState s);
    // Leaves the bus now and comes back in 'after' once 'delay' has passed
    // (with 'newMxid' when given).
    void leaveBus(const std::shared_ptr<Camera>& cam, CamState after, SteadyClock::duration delay,
                  std::optional<std::string> newMxid = std::nullopt);
    // Reboots into the state it started in, with the original MX id.
    void rebootToInitial(const std::shared_ptr<Camera>& cam);

    // Whether a state change falls due by `t` and has not been carried out
    // yet. Caller holds mutex.
    bool dueBy(SteadyClock::time_point t) const {
        return !events.empty() && events.begin()->first <= t;
    }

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

    Scenario scenario;  // scenario-level flags (cameras live in 'cameras')
    bool loaded = false;
    std::optional<std::string> loadError;
    std::vector<std::shared_ptr<Camera>> cameras;
    int failEnumRemaining = 0;
    std::string failEnumWhat;
    int enumCount = 0;
    int crashDumpWaits = 0;  // device closes that waited for a crash dump
    int inputsInFlight = 0;  // messages accepted by input queues, not yet handed to a device

    // Live counters (atomics: updated without the bus lock).
    std::atomic<int> liveConnections{0};
    std::atomic<int> liveQueues{0};
    std::atomic<int> liveThreads{0};

    int pendingTransitions() const {
        return static_cast<int>(events.size());
    }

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
    void usbSync(Camera& cam);
    void usbRemove(Camera& cam);
    void usbClear();
    void ensureUsb();

    std::multimap<SteadyClock::time_point, Event> events;
    std::condition_variable timerWake;
    std::thread timer;
    bool timerStop = false;
    struct Usb;
    std::shared_ptr<Usb> usb;
    bool usbChecked = false;
};

// The communication-exception texts of a failed link.
std::string readErrorText(const std::string& stream);
std::string writeErrorText(const std::string& stream);

// Thrown by the simulated device side of a stream when the link fails; the
// queue turns it into its closing message.
struct LinkLost {};

}  // namespace lirra::sim::detail

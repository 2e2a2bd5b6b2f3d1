#pragma once
// The launch policy and the launcher that opens the host application once per
// demand session, with never more than one open request outstanding.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "lirra/platform/Platform.hpp"

namespace lirra {

enum class LaunchEvent : std::uint8_t {
    noDemand,       // a false reading: the demand session ends
    demand,         // a true reading
    openCompleted,  // the completion of the outstanding open request was processed
};

// One row of the launch state table, over (attemptedForSession, launchInFlight).
struct LaunchTransition {
    LaunchEvent event;
    bool attemptedBefore;
    bool inFlightBefore;
    bool attemptedAfter;
    bool inFlightAfter;
    bool opens;  // an open request is issued
};

// The launch state table. States: Idle (false, false), Opening (true, true),
// Opening with the session over (false, true), Attempted (true, false). Only
// a true reading in Idle issues an open. A completion with no open
// outstanding cannot happen; should it, it only clears `launchInFlight`.
inline constexpr std::array<LaunchTransition, 12> launchTransitions{{
    // Idle
    {LaunchEvent::demand, false, false, true, true, true},
    {LaunchEvent::noDemand, false, false, false, false, false},
    {LaunchEvent::openCompleted, false, false, false, false, false},
    // Opening
    {LaunchEvent::demand, true, true, true, true, false},
    {LaunchEvent::noDemand, true, true, false, true, false},
    {LaunchEvent::openCompleted, true, true, true, false, false},
    // Opening, session over
    {LaunchEvent::demand, false, true, true, true, false},
    {LaunchEvent::noDemand, false, true, false, true, false},
    {LaunchEvent::openCompleted, false, true, false, false, false},
    // Attempted
    {LaunchEvent::demand, true, false, true, false, false},
    {LaunchEvent::noDemand, true, false, false, false, false},
    {LaunchEvent::openCompleted, true, false, true, false, false},
}};

// The launch state of a HostLauncher; a plain value, owned by one queue.
struct CameraLaunchPolicy {
    bool hasDemand = false;            // the latest reading; not consulted by the rules
    bool attemptedForSession = false;  // an open was attempted (or outstanding) in this session
    bool launchInFlight = false;       // an open was issued and its completion not yet processed

    // Applies `event` by the state table; true when an open must be issued.
    bool apply(LaunchEvent event);
    // A demand reading; true when an open must be issued.
    bool reading(bool demand);
};

// Threads: `demandChanged` from any thread (the watcher's queue in the
// program); the policy only on `queue`; `open` on the main thread; the open
// completion on a thread of the system's choosing, which only logs and hands
// back to `queue`. Create with std::make_shared: queued work, the main-thread
// task and the completion each hold the launcher strongly.
class HostLauncher : public std::enable_shared_from_this<HostLauncher> {
public:
    // Stores the URL (a path) and creates the queue; opens nothing.
    HostLauncher(platform::Platform platform, std::string hostURL);

    HostLauncher(const HostLauncher&) = delete;
    HostLauncher& operator=(const HostLauncher&) = delete;

    // Schedules the policy update for one demand reading and returns.
    void demandChanged(bool demand);

private:
    void open();  // main thread
    platform::Logger& logger();

    platform::Platform platform;
    const std::string hostURL;
    std::shared_ptr<platform::SerialQueue> queue;
    CameraLaunchPolicy policy;  // `queue` only
    std::once_flag logOnce;     // the logger is made on first use, from any thread
    std::shared_ptr<platform::Logger> log;
};

}  // namespace lirra

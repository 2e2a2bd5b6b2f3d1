/*
 * Turns demand readings into requests to open the host application. A reading hops to the serial
 * queue, where the state table decides; an open then runs on the main thread, and its completion
 * returns to the queue as another event. Policy state is touched only on that queue and so needs
 * no lock.
 */
#include "HostLauncher.hpp"

#include "LirraConstants.hpp"

namespace lirra {

// Finds the one row matching the event and both flags, stores its new flags and reports whether to
// open. Demand, no demand and demand again during one open go (true, true), (false, true), (true,
// true), and only the first returns true.
bool CameraLaunchPolicy::apply(LaunchEvent event) {
    for (const LaunchTransition& row : launchTransitions) {
        if (row.event == event && row.attemptedBefore == attemptedForSession && row.inFlightBefore == launchInFlight) {
            attemptedForSession = row.attemptedAfter;
            launchInFlight = row.inFlightAfter;
            return row.opens;
        }
    }
    return false;  // the table covers every state and event
}

bool CameraLaunchPolicy::reading(bool demand) {
    hasDemand = demand;
    return apply(demand ? LaunchEvent::demand : LaunchEvent::noDemand);
}

HostLauncher::HostLauncher(platform::Platform seams, std::string url)
    : platform(std::move(seams)),
      hostURL(std::move(url)),
      queue(platform.dispatch->makeSerialQueue(std::string(hostBundleIdentifier) + ".launcher.policy")) {}

platform::Logger& HostLauncher::logger() {
    std::call_once(logOnce, [this] {
        log = platform.logging->makeLogger(std::string(hostBundleIdentifier) + ".launcher", "demand");
    });
    return *log;
}

void HostLauncher::demandChanged(bool demand) {
    queue->async([self = shared_from_this(), demand] {
        if (self->policy.reading(demand)) {
            // A false reading that arrives after this point does not withdraw the open.
            self->platform.dispatch->asyncOnMain([self] { self->open(); });
        }
    });
}

void HostLauncher::open() {
    platform::OpenConfiguration configuration;
    configuration.activates = false;
    configuration.hides = false;
    configuration.createsNewApplicationInstance = false;
    platform.workspace->openApplication(
        hostURL, configuration, [self = shared_from_this()](std::optional<std::string> errorDescription) {
            if (errorDescription) {
                platform::log(self->logger(), platform::LogLevel::error, "Could not open host app: %{public}s",
                              errorDescription->c_str());
            }
            // Success or failure, only the outstanding request is cleared: no retry.
            self->queue->async([self] { self->policy.apply(LaunchEvent::openCompleted); });
        });
}

}  // namespace lirra

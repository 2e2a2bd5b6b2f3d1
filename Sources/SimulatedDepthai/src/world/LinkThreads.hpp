// When depthai-core's close() of a connection has joined the connection's
// two keep-alive threads. One computation for the device and the bootloader
// connections; the threads themselves are not modelled, only when their
// joins return. Pure: the caller holds the bus lock (for the time scale).
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "world/Bus.hpp"

namespace lirra::sim::detail {

// The first time connectedAt + k * period (k >= 1) at or after t.
inline SteadyClock::time_point periodEndAfter(SteadyClock::time_point connectedAt, SteadyClock::duration period, SteadyClock::time_point t) {
    const auto periods = std::max<SteadyClock::rep>(1, (t - connectedAt + period - SteadyClock::duration(1)) / period);
    return connectedAt + periods * period;
}

// The watchdog pings every watchdogTimeout / 2 from the connection on and
// leaves its loop at the first ping after the link fell or the close began,
// then sleeps 'watchdogTail' (the bootloader's does, the device's does not).
// The link monitor wakes every watchdogTimeout from the connection on and
// ends at the first wake after the close began. Both periods scaled; with a
// time scale of 0 the joins return at once.
inline SteadyClock::time_point linkThreadsJoined(const Bus& bus, std::chrono::milliseconds watchdogTimeout, std::chrono::milliseconds watchdogTail,
                                                 SteadyClock::time_point connectedAt, std::optional<SteadyClock::time_point> linkDownAt,
                                                 SteadyClock::time_point closeBegan) {
    const auto monitor = bus.scaled(watchdogTimeout);
    const auto ping = bus.scaled(watchdogTimeout / 2);
    if(monitor <= SteadyClock::duration::zero() || ping <= SteadyClock::duration::zero()) return closeBegan;
    const auto watchdogStops = linkDownAt ? std::min(*linkDownAt, closeBegan) : closeBegan;
    const auto watchdogEnds = periodEndAfter(connectedAt, ping, watchdogStops) + bus.scaled(watchdogTail);
    return std::max(periodEndAfter(connectedAt, monitor, closeBegan), watchdogEnds);
}

}  // namespace lirra::sim::detail

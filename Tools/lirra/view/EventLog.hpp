// What the page follows live: boot-log lines, session state changes and
// telemetry samples, each an event with a rising id (Server-Sent Events).
// A page that connects late still gets the whole boot log, every state
// change and the last minute of telemetry.
//
// Threads: publish() from the library's boot-log callback (library lock
// held: this takes only its own lock and calls nothing) and from the main
// thread; waitSince() from the HTTP threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace lirra::tool::view {

struct Event {
    long long id = 0;
    std::string type;  // "boot", "state", "telemetry"
    std::string data;  // JSON text
};

class EventLog {
public:
    void publish(const std::string& type, const std::string& data);
    // Events with an id above 'after', oldest first; waits up to 'timeout'
    // when there is none. Empty after close().
    std::vector<Event> waitSince(long long after, std::chrono::milliseconds timeout);
    // Wakes every waiter for good.
    void close();
    bool closed() const;

private:
    static constexpr std::size_t kTelemetryKept = 240;  // a minute at 4 samples a second
    static constexpr std::size_t kBootKept = 2000;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> events_;  // guarded
    std::size_t telemetry_ = 0;  // guarded: telemetry events in events_
    std::size_t boot_ = 0;       // guarded
    long long nextId_ = 1;       // guarded
    bool closed_ = false;        // guarded
};

}  // namespace lirra::tool::view

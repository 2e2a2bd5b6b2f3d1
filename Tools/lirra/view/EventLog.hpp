// What the page follows live: boot-log lines, session state changes and
// telemetry samples, each an event with a rising id (Server-Sent Events).
// A page that connects late still gets the whole boot log, every state
// change and the last minute of telemetry.
//
// Resuming: a page that reconnects names the last id it got and receives
// only what came after it, so each boot line is shown once.
//
// Threads: publish() from the library's boot-log callback (library lock
// held: this takes only its own lock and then the listener, which only
// hands a wake-up to the server's I/O thread) and from the main thread;
// since() from the server's I/O thread, waitSince() from anyone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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
    // Called after each publish, outside the lock (set before anything is
    // published; must not block).
    void setListener(std::function<void()> listener);
    // Up to 'limit' events with an id above 'after', oldest first, without
    // waiting; also after close(), so the last ones still reach the pages.
    std::vector<Event> since(long long after, std::size_t limit) const;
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
    std::deque<Event> events_;   // guarded
    std::size_t telemetry_ = 0;  // guarded: telemetry events in events_
    std::size_t boot_ = 0;       // guarded
    long long nextId_ = 1;       // guarded
    bool closed_ = false;        // guarded
    std::function<void()> listener_;
};

}  // namespace lirra::tool::view

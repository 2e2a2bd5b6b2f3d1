/*
 * Keeps a bounded history of events and wakes whoever follows it. A publisher appends under the
 * lock and releases it before waiters and the listener are told; readers pass the last id they
 * hold and get copies of what came later. Closing stops new events and ends blocking waits, but
 * since() still reads what is stored.
 */
#include "EventLog.hpp"

#include <algorithm>

namespace lirra::tool::view {

void EventLog::publish(const std::string& type, const std::string& data) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        events_.push_back(Event{nextId_++, type, data});
        // Other types, such as state, have no counter and are never dropped.
        std::size_t* count = type == "telemetry" ? &telemetry_ : type == "boot" ? &boot_ : nullptr;
        const std::size_t limit = type == "telemetry" ? kTelemetryKept : kBootKept;
        // The 241st telemetry event makes the count 241; the oldest goes and it is 240 again.
        if (count != nullptr && ++*count > limit) {
            // Drop the oldest of this kind; the others stay.
            auto it = std::find_if(events_.begin(), events_.end(), [&](const Event& e) { return e.type == type; });
            if (it != events_.end()) events_.erase(it);
            --*count;
        }
    }
    changed_.notify_all();
    if (listener_) listener_();
}

void EventLog::setListener(std::function<void()> listener) {
    listener_ = std::move(listener);
}

std::vector<Event> EventLog::since(long long after, std::size_t limit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    // Ids rise along the deque: start at the first one past 'after'.
    auto it =
        std::upper_bound(events_.begin(), events_.end(), after, [](long long id, const Event& e) { return id < e.id; });
    for (; it != events_.end() && out.size() < limit; ++it) out.push_back(*it);
    return out;
}

std::vector<Event> EventLog::waitSince(long long after, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Ids rise, so the last event alone tells whether there is anything new.
    changed_.wait_for(lock, timeout, [&] { return closed_ || (!events_.empty() && events_.back().id > after); });
    std::vector<Event> out;
    if (closed_) return out;
    for (const Event& e : events_)
        if (e.id > after) out.push_back(e);
    return out;
}

void EventLog::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool EventLog::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

}  // namespace lirra::tool::view

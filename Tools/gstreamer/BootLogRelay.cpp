/*
 * Routes each boot-log line to the listeners it concerns by comparing the calling thread's id with
 * ids stored per member. join and leave maintain the member list and switch the library's sink on
 * with the first member and off with the last. opening and frameThreadIs only tag members already
 * listed, so join has to come first.
 */
#include "BootLogRelay.hpp"

#include "LirraBridge.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace lirra::gst {
namespace {

struct Member {
    BootLogListener* listener;
    // A default id means no thread and equals no running thread's id, so an untagged member cannot
    // match in deliver.
    std::thread::id frameThread;
    std::thread::id openingThread;
};

struct Relay {
    std::mutex installMutex;  // lirra_set_boot_logger calls; never taken inside a line
    std::mutex listMutex;     // members
    std::vector<Member> members;
};

Relay& relay() {
    // Never destroyed: a library thread may still log while the process
    // exits.
    static auto* r = new Relay;
    return *r;
}

// "[ 1.25s] ready" gives "ready"; a line that lacks the leading bracket or "] " comes back whole.
std::string withoutStamp(const char* line) {
    // "[%5.2fs] text"
    const char* end = std::strstr(line, "] ");
    return (line[0] == '[' && end != nullptr) ? std::string(end + 2) : std::string(line);
}

void deliver(const char* line, void* /*user*/) {
    const std::string stamped(line);
    const std::string text = withoutStamp(line);
    const auto self = std::this_thread::get_id();
    Relay& r = relay();
    std::lock_guard<std::mutex> lock(r.listMutex);
    // The first match takes the line alone. Listeners run with listMutex held, so one that calls
    // back into join, leave, opening or frameThreadIs would deadlock.
    for (const Member& m : r.members) {
        if (m.frameThread == self || m.openingThread == self) {
            m.listener->bootLine(stamped, text, true);
            return;
        }
    }
    const bool anyOpening = std::any_of(r.members.begin(), r.members.end(),
                                        [](const Member& m) { return m.openingThread != std::thread::id(); });
    for (const Member& m : r.members)
        if (!anyOpening || m.openingThread != std::thread::id()) m.listener->bootLine(stamped, text, false);
}

}  // namespace

void BootLogRelay::join(BootLogListener* listener) {
    Relay& r = relay();
    // Held across both the list change and the sink change, so a concurrent last leave cannot
    // remove the sink this join has just installed.
    std::lock_guard<std::mutex> install(r.installMutex);
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(r.listMutex);
        first = r.members.empty();
        r.members.push_back(Member{listener, {}, {}});
    }
    if (first) lirra_set_boot_logger(&deliver, nullptr);
}

void BootLogRelay::leave(BootLogListener* listener) {
    Relay& r = relay();
    std::lock_guard<std::mutex> install(r.installMutex);
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(r.listMutex);
        // Removes every entry of this listener, so one leave undoes repeated joins.
        r.members.erase(
            std::remove_if(r.members.begin(), r.members.end(), [&](const Member& m) { return m.listener == listener; }),
            r.members.end());
        last = r.members.empty();
    }
    // Once this returns no delivery to the relay runs (the library's
    // promise), so nothing reaches a listener that has left.
    if (last) lirra_set_boot_logger(nullptr, nullptr);
}

void BootLogRelay::opening(BootLogListener* listener, bool opening) {
    Relay& r = relay();
    std::lock_guard<std::mutex> lock(r.listMutex);
    for (Member& m : r.members)
        if (m.listener == listener) m.openingThread = opening ? std::this_thread::get_id() : std::thread::id();
}

void BootLogRelay::frameThreadIs(BootLogListener* listener, std::thread::id thread) {
    Relay& r = relay();
    std::lock_guard<std::mutex> lock(r.listMutex);
    for (Member& m : r.members)
        if (m.listener == listener) m.frameThread = thread;
}

std::string BootLogRelay::lostText(const std::string& text) {
    static const std::string kLost = "camera lost: ";
    return text.compare(0, kLost.size(), kLost) == 0 ? text : std::string();
}

}  // namespace lirra::gst

// Background reporter of what XLink sees on the bus while lirra_open boots a
// camera. It only observes: it never acts on a camera and never influences
// the open sequence.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lirra {

// Polls the bus every kBootWatcherPause on its own thread while it runs
// and writes a boot-log line whenever the text describing the first listed
// device changes. Failed polls are dropped silently.
//
// Threads: the open's thread constructs (starts) and stops it; stop() wakes
// the watcher from its pause at once, so it waits at most for the poll under
// way, whose result is dropped unless its line was already being logged; no
// line follows stop()'s return. The destructor stops it. Lock: mutex_
// guards stopping_ only, and is never held while polling or logging.
class BootWatcher {
public:
    static constexpr std::chrono::milliseconds kPause{80};

    BootWatcher();
    ~BootWatcher();
    BootWatcher(const BootWatcher&) = delete;
    BootWatcher& operator=(const BootWatcher&) = delete;

    void stop();

private:
    void run();
    bool stopping();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace lirra

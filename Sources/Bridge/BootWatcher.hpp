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
// Threads: the open's thread constructs (starts) and stops it. requestStop()
// wakes the watcher from its pause and returns at once, with no line logged
// after it returns; the poll under way, if any, ends on the watcher's thread
// and its result is dropped. stop() (and the destructor) also joins the
// thread, which waits at most for that poll, so the open can let it finish
// while it starts the session. Lock: mutex_ guards stopping_ and is held
// while a line is logged (lock order: mutex_, then the boot-log lock), never
// while polling.
class BootWatcher {
public:
    static constexpr std::chrono::milliseconds kPause{80};

    BootWatcher();
    ~BootWatcher();
    BootWatcher(const BootWatcher&) = delete;
    BootWatcher& operator=(const BootWatcher&) = delete;

    void requestStop();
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

#pragma once
// Serial queues on standard threads and a main loop run by the thread that
// created the dispatch object. Every block submitted to any of its queues or
// to the main loop is counted until it has finished (and its captures are
// destroyed), so "idle" means no work is queued or running anywhere.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lirra/platform/Dispatch.hpp"

namespace lirra::standin {

class StandinDispatch : public platform::Dispatch {
public:
    // The calling thread becomes the main thread.
    StandinDispatch();
    ~StandinDispatch() override;

    std::shared_ptr<platform::SerialQueue> makeSerialQueue(const std::string& label) override;
    void asyncOnMain(std::function<void()> block) override;
    bool isMainThread() override;
    // Runs main-thread blocks until `stop()` is called; with an idle hook,
    // calls the hook whenever everything is idle and returns once it answers
    // false.
    void runMainLoop() override;

    // Main thread only, for tests: runs main-thread blocks until nothing is
    // queued or running anywhere. False when `timeout` passed first.
    bool runUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void stop();
    void setIdleHook(std::function<bool()> hook);
    // Labels of the queues made so far, in order.
    std::vector<std::string> queueLabels() const;

    struct Scheduler;

private:
    std::shared_ptr<Scheduler> scheduler;
    std::thread::id mainThread;
    std::function<bool()> idleHook;  // main thread only
};

}  // namespace lirra::standin

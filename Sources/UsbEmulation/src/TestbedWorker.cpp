// Watching the testbed's worker thread until it exits (see TestbedWorker.hpp).
#include "TestbedWorker.hpp"

namespace lirra::usbemu::detail {
namespace {

// Lives on the worker thread from the handler's first call; its destructor
// runs when that thread exits.
struct ExitNotice {
    std::shared_ptr<TestbedWorker> watch;
    ExitNotice() = default;
    ExitNotice(const ExitNotice&) = delete;
    ExitNotice& operator=(const ExitNotice&) = delete;
    ~ExitNotice()
    {
        if (watch) watch->exited();
    }
};

thread_local ExitNotice notice;

}  // namespace

bool TestbedWorker::enter(const std::shared_ptr<TestbedWorker>& watch)
{
    std::lock_guard<std::mutex> lock(watch->mutex_);
    if (watch->closed_) return false;
    if (!watch->watched_) {
        // One testbed per worker thread: the notice is set once, by the
        // first call, before the handler touches anything of the bus.
        notice.watch = watch;
        watch->watched_ = true;
    }
    return true;
}

bool TestbedWorker::closeAndWaitForExit(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    if (!watched_) return true;
    // Acquiring the mutex the worker's notice released is also what orders
    // everything the worker did before the bus frees it (for ThreadSanitizer
    // too, which does not see GLib's own hand-overs).
    return changed_.wait_for(lock, bound, [&] { return exited_; });
}

void TestbedWorker::exited()
{
    std::lock_guard<std::mutex> lock(mutex_);
    exited_ = true;
    changed_.notify_all();
}

}  // namespace lirra::usbemu::detail

// The end of the testbed's worker thread, as the bus needs to see it.
//
// umockdev serves every ioctl handler from one worker thread per testbed.
// Finalising the testbed only quits that thread's main loop: the thread is
// never joined, and it may still be serving an ioctl or letting go of a file
// the host has just closed (freeClientUrbs) after g_object_unref() returned.
// Whatever the handler reaches (node slots, device states, the read log) may
// therefore only go once that thread has ended.
//
// The handler enters the watch at each call, on the worker thread; its first
// entry leaves a thread-local notice there whose destructor runs when the
// thread exits (after its main loop, its last dispatch and its context are
// gone) and marks the worker ended. The bus, after finalising the testbed,
// closes the watch and waits for that mark. A watch the handler never entered
// is simply closed: a later call finds it closed and touches nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace lirra::usbemu::detail {

class TestbedWorker {
public:
    // Worker thread, at the start of every handler call: true while the bus
    // lives, and the thread is then watched until it exits; false once the
    // bus has closed the watch (answer ENODEV and touch nothing).
    static bool enter(const std::shared_ptr<TestbedWorker>& watch);

    // The bus, once the testbed is finalised: no handler call may begin
    // after this; returns when the worker thread, if the handler ever ran on
    // it, has exited. False when it has not within `bound`.
    bool closeAndWaitForExit(std::chrono::milliseconds bound);

    // Called by the thread-local notice as the worker thread exits.
    void exited();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;   // the bus is going
    bool watched_ = false;  // the handler has run on the worker thread
    bool exited_ = false;   // and that thread has ended
};

struct NodeSlot;

// What the "handle-ioctl" handler of one node is given: the bus's watch of
// the worker and the node's slot. Owned by the signal connection (freed
// when the handler object goes, whichever thread drops it last), so the
// watch outlives every call; the slot is valid while the watch is open.
struct HandlerLink {
    std::shared_ptr<TestbedWorker> worker;
    NodeSlot* slot = nullptr;
};

}  // namespace lirra::usbemu::detail

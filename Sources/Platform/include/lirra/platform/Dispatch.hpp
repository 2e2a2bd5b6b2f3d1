#pragma once
// Serial dispatch queues, work on the main thread and the main run loop.

#include <functional>
#include <memory>
#include <string>

namespace lirra::platform {

// A serial queue: blocks run one at a time, in submission order, on some
// thread of the system's. Blocks already submitted still run after the last
// holder lets the queue go.
class SerialQueue {
public:
    virtual ~SerialQueue() = default;
    virtual const std::string& label() const = 0;
    virtual void async(std::function<void()> block) = 0;
};

class Dispatch {
public:
    virtual ~Dispatch() = default;
    // A serial queue with default quality of service, not targeted at another queue.
    virtual std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) = 0;
    // Runs `block` on the main thread, from the main run loop.
    virtual void asyncOnMain(std::function<void()> block) = 0;
    virtual bool isMainThread() = 0;
    // Runs the main run loop on the calling (main) thread; normally never returns.
    virtual void runMainLoop() = 0;
};

}  // namespace lirra::platform

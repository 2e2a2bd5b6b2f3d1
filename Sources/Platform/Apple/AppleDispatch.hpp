/*
 * Adapts libdispatch to the platform's Dispatch and SerialQueue interfaces, so callers pass
 * std::function blocks and hold queues by shared pointer.
 */
#pragma once
// libdispatch and the main run loop. Objective-C++ only.

#include <dispatch/dispatch.h>

#include "lirra/platform/Dispatch.hpp"

namespace lirra::platform {

class AppleSerialQueue : public SerialQueue {
public:
    explicit AppleSerialQueue(const std::string& label);
    const std::string& label() const override { return name; }
    void async(std::function<void()> block) override;
    // Exposes the wrapped queue for system calls that take a dispatch_queue_t directly; this
    // object keeps its own reference.
    dispatch_queue_t native() const { return queue; }

private:
    std::string name;
    dispatch_queue_t queue;  // retained by ARC
};

class AppleDispatch : public Dispatch {
public:
    std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override;
    void asyncOnMain(std::function<void()> block) override;
    bool isMainThread() override;
    void runMainLoop() override;
};

}  // namespace lirra::platform

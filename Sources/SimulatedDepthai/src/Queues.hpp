// The two ends of a simulated stream.
//
// Output stream (device -> host): the device's stream thread push()es,
// host threads read through DataOutputQueue. Input stream (host -> device):
// host threads send through DataInputQueue; the message is handed to the
// device's sink on the sending thread before send() returns.
//
// Locks: each Impl has its own 'mutex' (state, messages). The input stream
// also has 'sendMutex', held across the sink call so that concurrent sends
// reach the device one at a time in the order they were accepted; the sink
// may take the bus lock and the device session's lock, never a queue lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "depthai/device/DataQueue.hpp"

namespace dai {

struct DataOutputQueue::Impl {
    explicit Impl(std::string n) : name(std::move(n)) {}

    const std::string name;
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<ADatatype>> messages;
    unsigned int maxSize = 16;
    bool blocking = true;
    bool closed = false;
    std::string exceptionMessage;  // empty after a normal close
    int nextCallbackId = 0;
    std::map<int, std::function<void(std::string, std::shared_ptr<ADatatype>)>> callbacks;

    // Device side. Returns false when the message was dropped (queue closed,
    // or full and blocking).
    bool push(std::shared_ptr<ADatatype> msg);
    // Closes with the given message (first close wins); wakes readers.
    void closeWith(const std::string& message);
};

struct DataInputQueue::Impl {
    Impl(std::string n, std::size_t maxData) : name(std::move(n)), maxDataSize(maxData) {}

    const std::string name;
    mutable std::mutex mutex;
    std::mutex sendMutex;
    std::size_t maxDataSize;
    unsigned int maxSize = 16;
    bool blocking = true;
    bool closed = false;
    std::string exceptionMessage;

    // Device side: receives each message. Throws lirra::sim::detail::LinkLost
    // when the link is down; the queue then closes with the
    // communication-exception text and send() throws it.
    std::function<void(const std::shared_ptr<RawBuffer>&)> sink;

    void closeWith(const std::string& message);
    void send(const std::shared_ptr<RawBuffer>& raw);
};

}  // namespace dai

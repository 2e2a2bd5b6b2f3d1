#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "depthai-shared/datatype/RawBuffer.hpp"
#include "depthai/pipeline/datatype/ADatatype.hpp"

namespace dai {

// Messages from a device stream ("video", ...) to the host. Created by the
// device when its pipeline starts (maximum size 16, blocking); all members
// may be called from any thread.
//
// Once the queue is closed every read throws std::runtime_error: with an
// empty message after a normal close (close(), Device::close()), with
// "Communication exception - possible device error/misconfiguration.
// Original message 'Couldn't read data from stream: '<name>' (X_LINK_…)'"
// after the link failed.
class DataOutputQueue {
 public:
    // The stream end that the simulated device writes into.
    struct Impl;
    using CallbackId = int;

    explicit DataOutputQueue(std::shared_ptr<Impl> impl);
    DataOutputQueue(const DataOutputQueue&) = delete;
    DataOutputQueue& operator=(const DataOutputQueue&) = delete;
    ~DataOutputQueue();

    bool isClosed() const;
    // Closes the queue, wakes blocked readers, then joins the queue's reader
    // thread: it returns when the reader's current read of the stream
    // returns, at the camera's next packet or when the connection closes
    // (a camera that sends nothing keeps it waiting until then).
    // Idempotent; the destructor closes too.
    void close();

    // A full non-blocking queue drops its oldest message; a full blocking
    // queue holds the reader thread back, and with it the stream (a camera
    // then drops new frames). Both setters throw once the queue is closed.
    void setBlocking(bool blocking);
    bool getBlocking() const;
    void setMaxSize(unsigned int maxSize);
    unsigned int getMaxSize() const;
    std::string getName() const;

    // Callbacks run on the queue's reader thread after each message was
    // queued, in order, under the callbacks' lock (removeCallback waits for
    // a callback that is running); an exception from one is ignored.
    CallbackId addCallback(std::function<void(std::string, std::shared_ptr<ADatatype>)> callback);
    CallbackId addCallback(std::function<void(std::shared_ptr<ADatatype>)> callback);
    CallbackId addCallback(std::function<void()> callback);
    bool removeCallback(CallbackId callbackId);

    // True when a message of type T is at the front (nothing is removed).
    template <class T>
    bool has() {
        return std::dynamic_pointer_cast<T>(peekAny()) != nullptr;
    }
    bool has() { return has<ADatatype>(); }

    // The front message if it is a T, without removing it; else nullptr.
    template <class T>
    std::shared_ptr<T> front() {
        return std::dynamic_pointer_cast<T>(peekAny());
    }
    std::shared_ptr<ADatatype> front() { return front<ADatatype>(); }

    // Removes and returns the front message; nullptr when the queue is empty.
    // A front message of another type than T is removed and dropped, and
    // nullptr is returned.
    template <class T>
    std::shared_ptr<T> tryGet() {
        return std::dynamic_pointer_cast<T>(tryPopAny());
    }
    std::shared_ptr<ADatatype> tryGet() { return tryGet<ADatatype>(); }

    // Waits for a message, then as tryGet. Throws the closing message when
    // the queue is closed, already or while waiting.
    template <class T>
    std::shared_ptr<T> get() {
        bool timedOut = false;
        return std::dynamic_pointer_cast<T>(popAny(nullptr, timedOut));
    }
    std::shared_ptr<ADatatype> get() { return get<ADatatype>(); }

    // Waits up to timeout for a message, then as tryGet: a message of
    // another type gives nullptr with hasTimedout false. Nothing within the
    // timeout gives nullptr with hasTimedout true. Throws the closing message
    // when the queue is already closed; a close while waiting (close(), the
    // device closing or its link failing) wakes every waiter at once and
    // ends the wait as a timeout would (nullptr, hasTimedout true); the next
    // read throws.
    template <class T, typename Rep, typename Period>
    std::shared_ptr<T> get(std::chrono::duration<Rep, Period> timeout, bool& hasTimedout) {
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
        return std::dynamic_pointer_cast<T>(popAny(&wait, hasTimedout));
    }
    template <typename Rep, typename Period>
    std::shared_ptr<ADatatype> get(std::chrono::duration<Rep, Period> timeout, bool& hasTimedout) {
        return get<ADatatype>(timeout, hasTimedout);
    }

    // Removes every waiting message; returns those of type T.
    template <class T>
    std::vector<std::shared_ptr<T>> tryGetAll() {
        std::vector<std::shared_ptr<T>> result;
        for(auto& m : popAll(false)) {
            if(auto t = std::dynamic_pointer_cast<T>(m)) result.push_back(std::move(t));
        }
        return result;
    }
    std::vector<std::shared_ptr<ADatatype>> tryGetAll() { return tryGetAll<ADatatype>(); }
    // As tryGetAll, after waiting for at least one message.
    template <class T>
    std::vector<std::shared_ptr<T>> getAll() {
        std::vector<std::shared_ptr<T>> result;
        for(auto& m : popAll(true)) {
            if(auto t = std::dynamic_pointer_cast<T>(m)) result.push_back(std::move(t));
        }
        return result;
    }
    std::vector<std::shared_ptr<ADatatype>> getAll() { return getAll<ADatatype>(); }

 private:
    // Each throws the queue's closing message when it is closed.
    std::shared_ptr<ADatatype> peekAny();
    std::shared_ptr<ADatatype> tryPopAny();
    std::shared_ptr<ADatatype> popAny(const std::chrono::nanoseconds* timeout, bool& timedOut);
    std::vector<std::shared_ptr<ADatatype>> popAll(bool wait);

    std::shared_ptr<Impl> impl;
};

// Messages from the host to a device stream ("control", ...). Created by the
// device when its pipeline starts (maximum size 16, blocking, maximum data
// size from the XLinkIn node). send() may be called from several threads at
// once; it queues the message and returns (waiting while a blocking queue is
// full), and the queue's writer thread hands the messages to the device in
// order. A failed write closes the queue: the sends after it throw.
//
// send throws std::invalid_argument("Message passed is not valid (nullptr)")
// for a null message, std::runtime_error("Trying to send larger (<n>B)
// message than XLinkIn maxDataSize (<m>B)") for an oversized one, and
// std::runtime_error with the closing message (empty after a normal close,
// the communication-exception text after a link failure) once closed.
class DataInputQueue {
 public:
    // The stream end that the simulated device reads from.
    struct Impl;

    explicit DataInputQueue(std::shared_ptr<Impl> impl);
    DataInputQueue(const DataInputQueue&) = delete;
    DataInputQueue& operator=(const DataInputQueue&) = delete;
    ~DataInputQueue();

    bool isClosed() const;
    void close();

    void setMaxDataSize(std::size_t maxSize);
    std::size_t getMaxDataSize();
    void setBlocking(bool blocking);
    bool getBlocking() const;
    void setMaxSize(unsigned int maxSize);
    unsigned int getMaxSize() const;
    std::string getName() const;

    void send(const std::shared_ptr<RawBuffer>& rawMsg);
    void send(const std::shared_ptr<ADatatype>& msg);
    void send(const ADatatype& msg);
    // Return false when the message could not be delivered within timeout.
    bool send(const std::shared_ptr<RawBuffer>& rawMsg, std::chrono::milliseconds timeout);
    bool send(const std::shared_ptr<ADatatype>& msg, std::chrono::milliseconds timeout);
    bool send(const ADatatype& msg, std::chrono::milliseconds timeout);

 private:
    std::shared_ptr<Impl> impl;
};

}  // namespace dai

// The two ends of a simulated stream, shaped as depthai-core 2.x shapes them.
//
// Output stream (device -> host): the device writes packets into the
// stream's link (at most kLinkPackets in flight); the queue's reader thread
// reads them one at a time with no timeout, pushes each into the host queue
// (a full non-blocking queue drops its oldest message, a full blocking one
// holds the reader back) and then calls the callbacks, on the reader thread,
// under callbacksMutex. close() marks the queue closed, wakes every waiting
// read and then joins the reader, so it returns only when the reader's
// current read returns: at the next packet, or when the link ends
// (connection closed or lost). A failed read closes the queue with the
// communication-exception text.
//
// Input stream (host -> device): send() puts the message into a bounded
// queue (default 16, blocking: send waits while it is full) and returns; the
// queue's writer thread hands each message to the device's sink in order.
// A failed write closes the queue with the communication-exception text;
// sends after that throw it.
//
// Threads: one reader per output stream, one writer per input stream, both
// started with the stream and joined by close() (never from their own
// thread). Locks: linkMutex (the link), mutex (the host queue), callbacksMutex
// (output callbacks), joinMutex (serialises joins). The reader never holds
// two of them at once. An input queue's mutex may be held while taking the
// bus lock (counting messages in flight for controlJournal), never the other
// way round; a sink may take the bus lock and the device session's lock,
// never a queue lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "depthai/device/DataQueue.hpp"
#include "lirra/sim/Simulator.hpp"

namespace lirra::sim::detail {

// The communication-exception texts of a failed link.
std::string readErrorText(const std::string& stream);
std::string writeErrorText(const std::string& stream);

// The observers of lirra/sim/Simulator.hpp, as set now.
std::shared_ptr<const lirra::sim::OutputObserver> currentOutputObserver();
std::shared_ptr<const lirra::sim::InputObserver> currentInputObserver();

// Joins 't' unless called on it (under joinMutex); a thread that would join
// itself (a close from its own callback) is let go instead.
void joinOrRelease(std::mutex& joinMutex, std::thread& t);
// "Communication exception - possible device error/misconfiguration. Original message '<original>'"
std::string communicationText(const std::string& original);
// Input messages accepted, and handed over or dropped (the bus counts them).
void inputAccepted();
void inputsSettled(int count);

// Thrown by the simulated device side of a stream when the link fails; the
// queue turns it into its closing message.
struct LinkLost {};

}  // namespace lirra::sim::detail

namespace dai {

struct DataOutputQueue::Impl : std::enable_shared_from_this<DataOutputQueue::Impl> {
    // Packets the link holds between the device and the reader. A camera
    // whose link is full drops the new frame; an echo waits for room.
    static constexpr std::size_t kLinkPackets = 4;

    explicit Impl(std::string n) : name(std::move(n)) {}
    ~Impl();

    const std::string name;

    // The link (device side writes, the reader reads).
    std::mutex linkMutex;
    std::condition_variable linkCv;
    std::deque<std::shared_ptr<ADatatype>> inFlight;
    enum class Link { Up, Closed, Failed } link = Link::Up;

    // The host queue.
    mutable std::mutex mutex;
    std::condition_variable cv;  // a message came or went, or the queue closed
    std::deque<std::shared_ptr<ADatatype>> messages;
    unsigned int maxSize = 16;
    bool blocking = true;
    bool closed = false;
    std::string exceptionMessage;  // empty after a normal close

    std::mutex callbacksMutex;
    int nextCallbackId = 0;
    std::map<int, std::function<void(std::string, std::shared_ptr<ADatatype>)>> callbacks;

    std::mutex joinMutex;
    std::thread reader;

    // Starts the reader thread (once, when the stream opens).
    void start();
    // Device side. Returns false when the packet was not sent: the link is
    // down, or full and !waitForRoom.
    bool write(std::shared_ptr<ADatatype> msg, bool waitForRoom);
    // The connection closed (failed = false) or the link was lost: the
    // reader's read fails.
    void endLink(bool failed);
    // Host side close: mark closed, wake readers, join the reader thread.
    void close();

 private:
    void readLoop();
};

struct DataInputQueue::Impl : std::enable_shared_from_this<DataInputQueue::Impl> {
    Impl(std::string n, std::size_t maxData) : name(std::move(n)), maxDataSize(maxData) {}
    ~Impl();

    const std::string name;
    mutable std::mutex mutex;
    std::condition_variable cv;  // a message came or went, or the queue closed
    std::deque<std::shared_ptr<RawBuffer>> pending;
    std::size_t maxDataSize;
    unsigned int maxSize = 16;
    bool blocking = true;
    bool closed = false;
    std::string exceptionMessage;

    // Device side: receives each message, on the writer thread. Throws
    // lirra::sim::detail::LinkLost when the link is down; the queue then
    // closes with the communication-exception text.
    std::function<void(const std::shared_ptr<RawBuffer>&)> sink;

    std::mutex joinMutex;
    std::thread writer;

    void start();
    // Queues the message; waits for room in a full blocking queue (at most
    // 'timeout' when given; false when it ran out). Throws once closed.
    bool send(const std::shared_ptr<RawBuffer>& raw, const std::chrono::milliseconds* timeout);
    void close();

 private:
    void writeLoop();
};

}  // namespace dai

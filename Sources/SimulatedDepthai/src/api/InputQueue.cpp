// The input stream (host -> device): bounded queue and writer thread.
#include "api/Queues.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "lirra/sim/Simulator.hpp"
#include "world/Bus.hpp"

namespace dai {

using namespace lirra::sim::detail;

// ---------------------------------------------------------------------------
// Input stream

DataInputQueue::Impl::~Impl() {
    // A joinable std::thread may not be destroyed, so a writer still attached is let go. Joining
    // is not possible here: the writer's own closure holds a reference to this object, so the last
    // one can be dropped on the writer thread itself.
    if(writer.joinable()) writer.detach();
}

void DataInputQueue::Impl::start() {
    // Counted before the thread exists; writeLoop() takes the count back when it ends, however it
    // ends.
    Bus::instance().threadStarted();
    // The closure owns a reference, so the Impl lives until writeLoop() returns even if the queue
    // object goes first. This needs an Impl that is already held by a shared_ptr.
    writer = std::thread([self = shared_from_this()] { self->writeLoop(); });
}

// Returns false only when a blocking send runs out of time; a closed queue and an oversized
// message throw. A null timeout waits without limit, and a non-blocking queue never looks at the
// timeout.
bool DataInputQueue::Impl::send(const std::shared_ptr<RawBuffer>& raw, const std::chrono::milliseconds* timeout) {
    if(!raw) throw std::invalid_argument("Message passed is not valid (nullptr)");
    {
        std::unique_lock<std::mutex> lock(mutex);
        if(closed) throw std::runtime_error(exceptionMessage);
        // Only the payload in 'data' counts, and a message of exactly maxDataSize still passes.
        if(raw->data.size() > maxDataSize) {
            throw std::runtime_error("Trying to send larger (" + std::to_string(raw->data.size()) + "B) message than XLinkIn maxDataSize (" +
                                     std::to_string(maxDataSize) + "B)");
        }
        if(blocking) {
            // A maxSize of 0 acts as 1, otherwise no message could ever enter. Closing also ends
            // the wait, so the result has to be told apart below.
            auto room = [&] { return closed || pending.size() < std::max(1u, maxSize); };
            if(timeout) {
                if(!cv.wait_for(lock, *timeout, room)) return false;
            } else {
                cv.wait(lock, room);
            }
            if(closed) throw std::runtime_error("Underlying queue destructed");
        } else {
            int dropped = 0;
            // Drops the oldest messages until the new one fits. With 4 pending and maxSize lowered
            // to 2, three go and one stays, so the push below brings the queue to 2.
            while(!pending.empty() && pending.size() >= std::max(1u, maxSize)) {
                pending.pop_front();
                ++dropped;
            }
            inputsSettled(dropped);  // queue lock, then the bus lock: as inputAccepted
        }
        // Counted while the queue lock is still held: the writer cannot take the message, and so
        // cannot settle it, before it was accepted.
        inputAccepted();
        pending.push_back(raw);
    }
    // Senders and the writer wait on the same condition variable, so waking just one could wake
    // the wrong side.
    cv.notify_all();
    return true;
}

// Discards what is still queued. A message the writer has already taken is not in 'pending' and is
// settled by the writer, so none is counted twice.
void DataInputQueue::Impl::close() {
    int dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        dropped = static_cast<int>(pending.size());
        pending.clear();
    }
    cv.notify_all();
    inputsSettled(dropped);
    // Must come after the queue lock is released, since the writer takes that lock once more
    // before it ends.
    joinOrRelease(joinMutex, writer);
}

void DataInputQueue::Impl::writeLoop() {
    struct Uncount {
        ~Uncount() { Bus::instance().threadEnded(); }
    } uncount;
    std::string failure;
    for(;;) {
        std::shared_ptr<RawBuffer> raw;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Closing wins over pending messages: the loop ends without sending the rest.
            cv.wait(lock, [&] { return closed || !pending.empty(); });
            if(closed) break;
            raw = std::move(pending.front());
            pending.pop_front();
        }
        cv.notify_all();  // room for a waiting send
        if(auto observer = currentInputObserver()) (*observer)(name);
        try {
            // Runs without the queue lock, so senders can go on queueing during a slow write. A
            // sink reports a failed link by throwing LinkLost; no other exception is caught here.
            if(sink) sink(raw);
        } catch(const lirra::sim::detail::LinkLost&) {
            failure = lirra::sim::detail::writeErrorText(name);
        }
        // A failed write settles its message too, as it has left the queue either way.
        inputsSettled(1);
        if(!failure.empty()) break;
    }
    int dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The text is stored under the same lock that sets 'closed', so a sender that sees the
        // queue closed also sees why.
        if(!failure.empty()) exceptionMessage = failure;
        closed = true;
        // After close() this is 0, because the queue was emptied there and send() accepts nothing
        // more. After a link failure it counts the messages left behind.
        dropped = static_cast<int>(pending.size());
        pending.clear();
    }
    cv.notify_all();
    inputsSettled(dropped);
}

DataInputQueue::DataInputQueue(std::shared_ptr<Impl> i) : impl(std::move(i)) {
    Bus::instance().queueOpened();
}

// The writer is dealt with before the queue is counted as closed.
DataInputQueue::~DataInputQueue() {
    impl->close();
    Bus::instance().queueClosed();
}

bool DataInputQueue::isClosed() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->closed;
}

void DataInputQueue::close() {
    impl->close();
}

// Holds for later sends; messages already queued are not measured again.
void DataInputQueue::setMaxDataSize(std::size_t maxSize) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    impl->maxDataSize = maxSize;
}

std::size_t DataInputQueue::getMaxDataSize() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    return impl->maxDataSize;
}

void DataInputQueue::setBlocking(bool blocking) {
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
        impl->blocking = blocking;
    }
    impl->cv.notify_all();
}

bool DataInputQueue::getBlocking() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    return impl->blocking;
}

void DataInputQueue::setMaxSize(unsigned int maxSize) {
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
        impl->maxSize = maxSize;
    }
    // A larger limit may give waiting senders room. A smaller one drops nothing by itself: the
    // next send deals with the excess.
    impl->cv.notify_all();
}

unsigned int DataInputQueue::getMaxSize() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    return impl->maxSize;
}

std::string DataInputQueue::getName() const {
    return impl->name;
}

void DataInputQueue::send(const std::shared_ptr<RawBuffer>& rawMsg) {
    impl->send(rawMsg, nullptr);
}

void DataInputQueue::send(const std::shared_ptr<ADatatype>& msg) {
    // Checked here because serialize() is called on the message before Impl::send() could test
    // anything.
    if(!msg) throw std::invalid_argument("Message passed is not valid (nullptr)");
    impl->send(msg->serialize(), nullptr);
}

void DataInputQueue::send(const ADatatype& msg) {
    impl->send(msg.serialize(), nullptr);
}

bool DataInputQueue::send(const std::shared_ptr<RawBuffer>& rawMsg, std::chrono::milliseconds timeout) {
    // The pointer refers to this call's own parameter, which outlives the wait.
    return impl->send(rawMsg, &timeout);
}

bool DataInputQueue::send(const std::shared_ptr<ADatatype>& msg, std::chrono::milliseconds timeout) {
    if(!msg) throw std::invalid_argument("Message passed is not valid (nullptr)");
    return impl->send(msg->serialize(), &timeout);
}

bool DataInputQueue::send(const ADatatype& msg, std::chrono::milliseconds timeout) {
    return impl->send(msg.serialize(), &timeout);
}

}  // namespace dai

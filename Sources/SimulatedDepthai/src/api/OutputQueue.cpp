// The output stream (device -> host): link, reader thread, host queue.
#include "api/Queues.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "lirra/sim/Simulator.hpp"
#include "world/Bus.hpp"

namespace dai {

using namespace lirra::sim::detail;

// ---------------------------------------------------------------------------
// Output stream

DataOutputQueue::Impl::~Impl() {
    // The reader holds a reference to its Impl, so reaching here means it
    // has ended; only a thread that let itself go can still be joinable.
    if(reader.joinable()) reader.detach();
}

void DataOutputQueue::Impl::start() {
    Bus::instance().threadStarted();
    reader = std::thread([self = shared_from_this()] { self->readLoop(); });
}

bool DataOutputQueue::Impl::write(std::shared_ptr<ADatatype> msg, bool waitForRoom) {
    {
        std::unique_lock<std::mutex> lock(linkMutex);
        if(waitForRoom) linkCv.wait(lock, [&] { return link != Link::Up || inFlight.size() < kLinkPackets; });
        if(link != Link::Up || inFlight.size() >= kLinkPackets) return false;
        inFlight.push_back(std::move(msg));
    }
    linkCv.notify_all();
    return true;
}

void DataOutputQueue::Impl::endLink(bool failed) {
    {
        std::lock_guard<std::mutex> lock(linkMutex);
        if(link != Link::Up) return;
        link = failed ? Link::Failed : Link::Closed;
        inFlight.clear();
    }
    linkCv.notify_all();
}

void DataOutputQueue::Impl::close() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        messages.clear();
    }
    cv.notify_all();
    joinOrRelease(joinMutex, reader);
}

void DataOutputQueue::Impl::readLoop() {
    // Counted up by start() before the thread exists.
    struct Uncount {
        ~Uncount() { Bus::instance().threadEnded(); }
    } uncount;
    std::string failure;  // the reason the read or the push failed
    for(;;) {
        // The read: no timeout; it returns with a packet or when the link ends.
        std::shared_ptr<ADatatype> msg;
        {
            std::unique_lock<std::mutex> lock(linkMutex);
            linkCv.wait(lock, [&] { return !inFlight.empty() || link != Link::Up; });
            if(link == Link::Failed) {
                failure = communicationText("Couldn't read data from stream: '" + name + "' (X_LINK_ERROR)");
                break;
            }
            // A connection closed by the host ends the read quietly: the
            // queue keeps the closing text it has (empty after Device::close).
            if(link == Link::Closed) break;
            msg = std::move(inFlight.front());
            inFlight.pop_front();
        }
        linkCv.notify_all();

        if(auto observer = currentOutputObserver()) (*observer)(name, msg);
        {
            std::unique_lock<std::mutex> lock(mutex);
            if(!closed && blocking && maxSize > 0) cv.wait(lock, [&] { return closed || messages.size() < maxSize; });
            // Closed by the host meanwhile: the packet is dropped and the
            // queue keeps its closing text.
            if(closed) break;
            while(!messages.empty() && messages.size() >= maxSize) messages.pop_front();
            if(maxSize > 0) messages.push_back(msg);
        }
        cv.notify_all();

        std::lock_guard<std::mutex> lock(callbacksMutex);
        for(auto& kv : callbacks) {
            try {
                kv.second(name, msg);
            } catch(const std::exception&) {
                // depthai-core logs a throwing callback and goes on.
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if(!failure.empty()) exceptionMessage = failure;
        closed = true;
        messages.clear();
    }
    cv.notify_all();
}

DataOutputQueue::DataOutputQueue(std::shared_ptr<Impl> i) : impl(std::move(i)) {
    Bus::instance().queueOpened();
}

DataOutputQueue::~DataOutputQueue() {
    impl->close();
    Bus::instance().queueClosed();
}

bool DataOutputQueue::isClosed() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->closed;
}

void DataOutputQueue::close() {
    impl->close();
}

void DataOutputQueue::setBlocking(bool blocking) {
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
        impl->blocking = blocking;
    }
    impl->cv.notify_all();
}

bool DataOutputQueue::getBlocking() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    return impl->blocking;
}

void DataOutputQueue::setMaxSize(unsigned int maxSize) {
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
        impl->maxSize = maxSize;
        while(impl->messages.size() > maxSize) impl->messages.pop_front();
    }
    impl->cv.notify_all();
}

unsigned int DataOutputQueue::getMaxSize() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    return impl->maxSize;
}

std::string DataOutputQueue::getName() const {
    return impl->name;
}

DataOutputQueue::CallbackId DataOutputQueue::addCallback(std::function<void(std::string, std::shared_ptr<ADatatype>)> callback) {
    std::lock_guard<std::mutex> lock(impl->callbacksMutex);
    const int id = impl->nextCallbackId++;
    impl->callbacks[id] = std::move(callback);
    return id;
}

DataOutputQueue::CallbackId DataOutputQueue::addCallback(std::function<void(std::shared_ptr<ADatatype>)> callback) {
    return addCallback([cb = std::move(callback)](std::string, std::shared_ptr<ADatatype> msg) { cb(std::move(msg)); });
}

DataOutputQueue::CallbackId DataOutputQueue::addCallback(std::function<void()> callback) {
    return addCallback([cb = std::move(callback)](std::string, std::shared_ptr<ADatatype>) { cb(); });
}

bool DataOutputQueue::removeCallback(CallbackId callbackId) {
    // Waits for a callback the reader is running at the moment.
    std::lock_guard<std::mutex> lock(impl->callbacksMutex);
    return impl->callbacks.erase(callbackId) > 0;
}

std::shared_ptr<ADatatype> DataOutputQueue::peekAny() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    return impl->messages.empty() ? nullptr : impl->messages.front();
}

std::shared_ptr<ADatatype> DataOutputQueue::tryPopAny() {
    std::shared_ptr<ADatatype> msg;
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
        if(impl->messages.empty()) return nullptr;
        msg = std::move(impl->messages.front());
        impl->messages.pop_front();
    }
    impl->cv.notify_all();  // room for a reader held back by a full blocking queue
    return msg;
}

std::shared_ptr<ADatatype> DataOutputQueue::popAny(const std::chrono::nanoseconds* timeout, bool& timedOut) {
    std::shared_ptr<ADatatype> msg;
    {
        std::unique_lock<std::mutex> lock(impl->mutex);
        timedOut = false;
        if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
        auto ready = [&] { return impl->closed || !impl->messages.empty(); };
        if(timeout) {
            // A close while waiting ends the wait like a timeout (nothing is
            // returned); the caller's next read throws the closing message.
            if(!impl->cv.wait_for(lock, *timeout, ready) || impl->closed) {
                timedOut = true;
                return nullptr;
            }
        } else {
            impl->cv.wait(lock, ready);
            if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
        }
        msg = std::move(impl->messages.front());
        impl->messages.pop_front();
    }
    impl->cv.notify_all();
    return msg;
}

std::vector<std::shared_ptr<ADatatype>> DataOutputQueue::popAll(bool wait) {
    std::vector<std::shared_ptr<ADatatype>> all;
    {
        std::unique_lock<std::mutex> lock(impl->mutex);
        if(wait) impl->cv.wait(lock, [&] { return impl->closed || !impl->messages.empty(); });
        if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
        all.assign(impl->messages.begin(), impl->messages.end());
        impl->messages.clear();
    }
    impl->cv.notify_all();
    return all;
}

}  // namespace dai

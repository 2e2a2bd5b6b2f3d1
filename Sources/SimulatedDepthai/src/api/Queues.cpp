#include "Queues.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "Bus.hpp"
#include "lirra/sim/Simulator.hpp"

namespace {

std::mutex observerMutex;
std::shared_ptr<const lirra::sim::OutputObserver> outputObserver;  // guarded by observerMutex

std::shared_ptr<const lirra::sim::InputObserver> inputObserver;    // guarded by observerMutex

std::shared_ptr<const lirra::sim::OutputObserver> currentObserver() {
    std::lock_guard<std::mutex> lock(observerMutex);
    return outputObserver;
}

std::shared_ptr<const lirra::sim::InputObserver> currentInputObserver() {
    std::lock_guard<std::mutex> lock(observerMutex);
    return inputObserver;
}

}  // namespace

void lirra::sim::observeOutputs(OutputObserver observer) {
    auto next = observer ? std::make_shared<const OutputObserver>(std::move(observer)) : nullptr;
    std::lock_guard<std::mutex> lock(observerMutex);
    outputObserver = std::move(next);
}

void lirra::sim::observeInputs(InputObserver observer) {
    auto next = observer ? std::make_shared<const InputObserver>(std::move(observer)) : nullptr;
    std::lock_guard<std::mutex> lock(observerMutex);
    inputObserver = std::move(next);
}

namespace dai {

using lirra::sim::detail::Bus;

namespace {

// Joins 't' unless called on it; a thread that would join itself (a close
// from its own callback) is let go instead and ends on its own.
void joinOrRelease(std::mutex& joinMutex, std::thread& t) {
    std::lock_guard<std::mutex> lock(joinMutex);
    if(!t.joinable()) return;
    if(t.get_id() == std::this_thread::get_id()) {
        t.detach();
    } else {
        t.join();
    }
}

std::string communicationText(const std::string& original) {
    return "Communication exception - possible device error/misconfiguration. Original message '" + original + "'";
}

// Messages accepted by input queues and not yet handed to the device, for
// controlJournal's "everything sent before the call" promise.
void inputAccepted() {
    Bus& bus = Bus::instance();
    std::lock_guard<std::mutex> lock(bus.mutex);
    ++bus.inputsInFlight;
}

void inputsSettled(int count) {
    if(count == 0) return;
    Bus& bus = Bus::instance();
    {
        std::lock_guard<std::mutex> lock(bus.mutex);
        bus.inputsInFlight -= count;
    }
    bus.changed.notify_all();
}

}  // namespace

// ---------------------------------------------------------------------------
// Output stream

DataOutputQueue::Impl::~Impl() {
    // The reader holds a reference to its Impl, so reaching here means it
    // has ended; only a thread that let itself go can still be joinable.
    if(reader.joinable()) reader.detach();
}

void DataOutputQueue::Impl::start() {
    Bus::instance().liveThreads.fetch_add(1);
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
        ~Uncount() {
            Bus::instance().liveThreads.fetch_sub(1);
        }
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

        if(auto observer = currentObserver()) (*observer)(name, msg);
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
    Bus::instance().liveQueues.fetch_add(1);
}

DataOutputQueue::~DataOutputQueue() {
    impl->close();
    Bus::instance().liveQueues.fetch_sub(1);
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

// ---------------------------------------------------------------------------
// Input stream

DataInputQueue::Impl::~Impl() {
    if(writer.joinable()) writer.detach();
}

void DataInputQueue::Impl::start() {
    Bus::instance().liveThreads.fetch_add(1);
    writer = std::thread([self = shared_from_this()] { self->writeLoop(); });
}

bool DataInputQueue::Impl::send(const std::shared_ptr<RawBuffer>& raw, const std::chrono::milliseconds* timeout) {
    if(!raw) throw std::invalid_argument("Message passed is not valid (nullptr)");
    {
        std::unique_lock<std::mutex> lock(mutex);
        if(closed) throw std::runtime_error(exceptionMessage);
        if(raw->data.size() > maxDataSize) {
            throw std::runtime_error("Trying to send larger (" + std::to_string(raw->data.size()) + "B) message than XLinkIn maxDataSize ("
                                     + std::to_string(maxDataSize) + "B)");
        }
        if(blocking) {
            auto room = [&] { return closed || pending.size() < std::max(1u, maxSize); };
            if(timeout) {
                if(!cv.wait_for(lock, *timeout, room)) return false;
            } else {
                cv.wait(lock, room);
            }
            if(closed) throw std::runtime_error("Underlying queue destructed");
        } else {
            int dropped = 0;
            while(!pending.empty() && pending.size() >= std::max(1u, maxSize)) {
                pending.pop_front();
                ++dropped;
            }
            if(dropped) {
                lock.unlock();
                inputsSettled(dropped);
                lock.lock();
            }
        }
        inputAccepted();
        pending.push_back(raw);
    }
    cv.notify_all();
    return true;
}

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
    joinOrRelease(joinMutex, writer);
}

void DataInputQueue::Impl::writeLoop() {
    struct Uncount {
        ~Uncount() {
            Bus::instance().liveThreads.fetch_sub(1);
        }
    } uncount;
    std::string failure;
    for(;;) {
        std::shared_ptr<RawBuffer> raw;
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return closed || !pending.empty(); });
            if(closed) break;
            raw = std::move(pending.front());
            pending.pop_front();
        }
        cv.notify_all();  // room for a waiting send
        if(auto observer = currentInputObserver()) (*observer)(name);
        try {
            if(sink) sink(raw);
        } catch(const lirra::sim::detail::LinkLost&) {
            failure = lirra::sim::detail::writeErrorText(name);
        }
        inputsSettled(1);
        if(!failure.empty()) break;
    }
    int dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if(!failure.empty()) exceptionMessage = failure;
        closed = true;
        dropped = static_cast<int>(pending.size());
        pending.clear();
    }
    cv.notify_all();
    inputsSettled(dropped);
}

DataInputQueue::DataInputQueue(std::shared_ptr<Impl> i) : impl(std::move(i)) {
    Bus::instance().liveQueues.fetch_add(1);
}

DataInputQueue::~DataInputQueue() {
    impl->close();
    Bus::instance().liveQueues.fetch_sub(1);
}

bool DataInputQueue::isClosed() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->closed;
}

void DataInputQueue::close() {
    impl->close();
}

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
    if(!msg) throw std::invalid_argument("Message passed is not valid (nullptr)");
    impl->send(msg->serialize(), nullptr);
}

void DataInputQueue::send(const ADatatype& msg) {
    impl->send(msg.serialize(), nullptr);
}

bool DataInputQueue::send(const std::shared_ptr<RawBuffer>& rawMsg, std::chrono::milliseconds timeout) {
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

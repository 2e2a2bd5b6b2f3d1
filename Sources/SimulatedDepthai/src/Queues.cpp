/*
 * Carries messages between host and simulated device, and lets a test or tool watch the traffic
 * through two process-wide observers. On the output side a push stores the message, wakes readers
 * and then runs callbacks; host reads take messages from the front in arrival order. On the input
 * side a send checks the message and calls the device's sink on the sender's own thread. Both
 * sides share a closing rule: the first close fixes the exception text, and later reads, sends and
 * most setting calls throw it. Observers, callbacks and the sink run without the state lock, so
 * they may query the queue.
 */
#include "Queues.hpp"

#include <stdexcept>

#include "Bus.hpp"
#include "lirra/sim/Simulator.hpp"

namespace {

// Guards only the two pointers, never a running observer: callers take a copy under the lock and
// call through it afterwards.
std::mutex observerMutex;
std::shared_ptr<const lirra::sim::OutputObserver> outputObserver;  // guarded by observerMutex

std::shared_ptr<const lirra::sim::InputObserver> inputObserver;    // guarded by observerMutex

// The returned copy keeps the observer alive while it runs, even if observeOutputs replaces it
// meanwhile. Null means nobody is observing.
std::shared_ptr<const lirra::sim::OutputObserver> currentObserver() {
    std::lock_guard<std::mutex> lock(observerMutex);
    return outputObserver;
}

std::shared_ptr<const lirra::sim::InputObserver> currentInputObserver() {
    std::lock_guard<std::mutex> lock(observerMutex);
    return inputObserver;
}

}  // namespace

// An empty function becomes a null pointer, which switches observation off. A push that already
// fetched the previous observer may still be calling it after this returns, so whatever it
// captured must stay valid beyond the replacement.
void lirra::sim::observeOutputs(OutputObserver observer) {
    auto next = observer ? std::make_shared<const OutputObserver>(std::move(observer)) : nullptr;
    std::lock_guard<std::mutex> lock(observerMutex);
    outputObserver = std::move(next);
}

void lirra::sim::observeInputs(InputObserver observer) {
    // Allocated before the lock is taken, so senders fetching the observer wait only for a pointer
    // swap.
    auto next = observer ? std::make_shared<const InputObserver>(std::move(observer)) : nullptr;
    std::lock_guard<std::mutex> lock(observerMutex);
    inputObserver = std::move(next);
}

namespace dai {

using lirra::sim::detail::Bus;

// ---------------------------------------------------------------------------
// Output stream

bool DataOutputQueue::Impl::push(std::shared_ptr<ADatatype> msg) {
    // Runs before the closed and capacity checks, so the observer also sees messages that are then
    // dropped.
    if(auto observer = currentObserver()) (*observer)(name, msg);
    // Callbacks are copied under the lock and run after it is released; a callback can therefore
    // call addCallback or removeCallback without deadlock. The price is that one removed in
    // between may still run once more.
    std::vector<std::function<void(std::string, std::shared_ptr<ADatatype>)>> toCall;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if(closed) return false;
        // Without this check a size of 0 would still store a message in non-blocking mode: the
        // trim loop below would empty the deque and the push would follow.
        if(maxSize == 0) return false;
        if(messages.size() >= maxSize) {
            // A blocking queue would hold the device back; the camera then
            // drops the new frame instead of stalling its stream thread.
            if(blocking) return false;
            while(messages.size() >= maxSize) messages.pop_front();
        }
        // Copied rather than moved, because the callbacks below still need msg. With maxSize 4 and
        // four messages waiting in non-blocking mode, the loop above drops the oldest and this
        // line brings the count back to four.
        messages.push_back(msg);
        for(auto& kv : callbacks) toCall.push_back(kv.second);
    }
    cv.notify_all();
    // Callbacks run on the pushing thread in order of their ids. They do not consume the message,
    // which stays queued for readers.
    for(auto& cb : toCall) cb(name, msg);
    return true;
}

void DataOutputQueue::Impl::closeWith(const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if(closed) return;
        closed = true;
        exceptionMessage = message;
    }
    cv.notify_all();
}

// The count follows queue handles, not Impl objects; the destructor takes back exactly this one
// increment.
DataOutputQueue::DataOutputQueue(std::shared_ptr<Impl> i) : impl(std::move(i)) {
    Bus::instance().liveQueues.fetch_add(1);
}

DataOutputQueue::~DataOutputQueue() {
    Bus::instance().liveQueues.fetch_sub(1);
}

bool DataOutputQueue::isClosed() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->closed;
}

void DataOutputQueue::close() {
    impl->closeWith("");
}

// Decides what push does when the queue is full: true refuses the new message, false discards the
// oldest ones.
void DataOutputQueue::setBlocking(bool blocking) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    impl->blocking = blocking;
}

bool DataOutputQueue::getBlocking() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    return impl->blocking;
}

// Shrinking discards the oldest messages at once: with five waiting and a new size of 2, the first
// three go. A size of 0 empties the queue and makes push refuse everything.
void DataOutputQueue::setMaxSize(unsigned int maxSize) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    impl->maxSize = maxSize;
    while(impl->messages.size() > maxSize) impl->messages.pop_front();
}

unsigned int DataOutputQueue::getMaxSize() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    return impl->maxSize;
}

std::string DataOutputQueue::getName() const {
    // Needs no lock because the name is const for the life of the Impl.
    return impl->name;
}

// Ids count up from 0 and are not reused after removal, so a stale id cannot remove a newer
// callback. Messages already queued are not replayed to it.
DataOutputQueue::CallbackId DataOutputQueue::addCallback(std::function<void(std::string, std::shared_ptr<ADatatype>)> callback) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    const int id = impl->nextCallbackId++;
    impl->callbacks[id] = std::move(callback);
    return id;
}

DataOutputQueue::CallbackId DataOutputQueue::addCallback(std::function<void(std::shared_ptr<ADatatype>)> callback) {
    // Wrapped into the two-argument form so that the map holds a single function type.
    return addCallback([cb = std::move(callback)](std::string, std::shared_ptr<ADatatype> msg) { cb(std::move(msg)); });
}

DataOutputQueue::CallbackId DataOutputQueue::addCallback(std::function<void()> callback) {
    return addCallback([cb = std::move(callback)](std::string, std::shared_ptr<ADatatype>) { cb(); });
}

bool DataOutputQueue::removeCallback(CallbackId callbackId) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->callbacks.erase(callbackId) > 0;
}

// Leaves the message in place, so the caller shares it with whoever pops it later. Null means the
// queue is empty; a closed queue throws even if messages remain.
std::shared_ptr<ADatatype> DataOutputQueue::peekAny() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    return impl->messages.empty() ? nullptr : impl->messages.front();
}

std::shared_ptr<ADatatype> DataOutputQueue::tryPopAny() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    if(impl->messages.empty()) return nullptr;
    auto msg = std::move(impl->messages.front());
    impl->messages.pop_front();
    return msg;
}

// A null timeout waits without limit. A null result with timedOut set covers both an expired wait
// and a close during a timed wait, whereas a close during an unlimited wait throws.
std::shared_ptr<ADatatype> DataOutputQueue::popAny(const std::chrono::nanoseconds* timeout, bool& timedOut) {
    std::unique_lock<std::mutex> lock(impl->mutex);
    timedOut = false;
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    // Must include closed, or a reader waiting on an empty queue would sleep on after closeWith
    // wakes it.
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
    // Both branches get here only with the lock held, the queue open and at least one message, so
    // front() is valid.
    auto msg = std::move(impl->messages.front());
    impl->messages.pop_front();
    return msg;
}

// Takes everything queued in one step, oldest first. Without wait the result may be empty; with
// it, at least one message is returned unless the queue closes, which throws.
std::vector<std::shared_ptr<ADatatype>> DataOutputQueue::popAll(bool wait) {
    std::unique_lock<std::mutex> lock(impl->mutex);
    if(wait) impl->cv.wait(lock, [&] { return impl->closed || !impl->messages.empty(); });
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    std::vector<std::shared_ptr<ADatatype>> all(impl->messages.begin(), impl->messages.end());
    impl->messages.clear();
    return all;
}

// ---------------------------------------------------------------------------
// Input stream

void DataInputQueue::Impl::closeWith(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    if(closed) return;
    closed = true;
    exceptionMessage = message;
}

void DataInputQueue::Impl::send(const std::shared_ptr<RawBuffer>& raw) {
    if(!raw) throw std::invalid_argument("Message passed is not valid (nullptr)");
    // Taken before the state mutex and kept until delivery ends. Since it is not recursive,
    // neither the input observer nor the sink may send on this same queue.
    std::lock_guard<std::mutex> sending(sendMutex);
    std::function<void(const std::shared_ptr<RawBuffer>&)> deliver;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if(closed) throw std::runtime_error(exceptionMessage);
        // The limit is inclusive: a message of exactly maxDataSize bytes passes.
        if(raw->data.size() > maxDataSize) {
            throw std::runtime_error("Trying to send larger (" + std::to_string(raw->data.size()) + "B) message than XLinkIn maxDataSize ("
                                     + std::to_string(maxDataSize) + "B)");
        }
        // Copied so that the sink runs after the state mutex is released, leaving isClosed() and
        // close() usable during a long delivery.
        deliver = sink;
    }
    if(!deliver) return;
    if(auto observer = currentInputObserver()) (*observer)(name);
    try {
        deliver(raw);
    } catch(const lirra::sim::detail::LinkLost&) {
        const std::string text = lirra::sim::detail::writeErrorText(name);
        closeWith(text);
        std::lock_guard<std::mutex> lock(mutex);
        // Reads the stored text back instead of using the local one: if another thread closed the
        // queue during delivery, that earlier message won and is the one thrown. closeWith takes
        // the mutex itself, so the lock comes after it.
        throw std::runtime_error(exceptionMessage);
    }
}

DataInputQueue::DataInputQueue(std::shared_ptr<Impl> i) : impl(std::move(i)) {
    Bus::instance().liveQueues.fetch_add(1);
}

DataInputQueue::~DataInputQueue() {
    Bus::instance().liveQueues.fetch_sub(1);
}

bool DataInputQueue::isClosed() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->closed;
}

void DataInputQueue::close() {
    impl->closeWith("");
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
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    impl->blocking = blocking;
}

bool DataInputQueue::getBlocking() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    return impl->blocking;
}

void DataInputQueue::setMaxSize(unsigned int maxSize) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->closed) throw std::runtime_error(impl->exceptionMessage);
    impl->maxSize = maxSize;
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
    impl->send(rawMsg);
}

void DataInputQueue::send(const std::shared_ptr<ADatatype>& msg) {
    // Checked here because serialize() is called through the pointer, before Impl::send can test
    // its result.
    if(!msg) throw std::invalid_argument("Message passed is not valid (nullptr)");
    impl->send(msg->serialize());
}

void DataInputQueue::send(const ADatatype& msg) {
    impl->send(msg.serialize());
}

// Returns only after the sink has taken the message, so the result is never false; failures arrive
// as exceptions.
bool DataInputQueue::send(const std::shared_ptr<RawBuffer>& rawMsg, std::chrono::milliseconds) {
    impl->send(rawMsg);
    return true;
}

bool DataInputQueue::send(const std::shared_ptr<ADatatype>& msg, std::chrono::milliseconds) {
    send(msg);
    return true;
}

bool DataInputQueue::send(const ADatatype& msg, std::chrono::milliseconds) {
    send(msg);
    return true;
}

}  // namespace dai

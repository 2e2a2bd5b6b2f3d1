#include "api/Queues.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "world/Bus.hpp"
#include "lirra/sim/Simulator.hpp"

namespace {

std::mutex observerMutex;
std::shared_ptr<const lirra::sim::OutputObserver> outputObserver;  // guarded by observerMutex

std::shared_ptr<const lirra::sim::InputObserver> inputObserver;  // guarded by observerMutex

}  // namespace

std::shared_ptr<const lirra::sim::OutputObserver> lirra::sim::detail::currentOutputObserver() {
    std::lock_guard<std::mutex> lock(observerMutex);
    return outputObserver;
}

std::shared_ptr<const lirra::sim::InputObserver> lirra::sim::detail::currentInputObserver() {
    std::lock_guard<std::mutex> lock(observerMutex);
    return inputObserver;
}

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

namespace lirra::sim::detail {

std::string readErrorText(const std::string& stream) {
    return communicationText("Couldn't read data from stream: '" + stream + "' (X_LINK_ERROR)");
}

std::string writeErrorText(const std::string& stream) {
    return communicationText("Couldn't write data to stream: '" + stream + "' (X_LINK_ERROR)");
}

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
    bus.inputAccepted();
}

void inputsSettled(int count) {
    Bus::instance().inputsSettled(count);
}

}  // namespace lirra::sim::detail

/*
 * Records open requests and holds each completion until complete() posts it to a serial queue, at
 * once if an automatic result is set. The recorded and outstanding lists grow together under one
 * mutex, so an index means the same request in both. The observer and the completions run with the
 * mutex released, so they may call back into this object.
 */
#include "lirra/standin/RecordingWorkspace.hpp"

namespace lirra::standin {

RecordingWorkspace::RecordingWorkspace(std::shared_ptr<platform::Dispatch> dispatchSystem)
    : dispatch(std::move(dispatchSystem)), completions(dispatch->makeSerialQueue("workspace.completions")) {}

void RecordingWorkspace::setAutomaticResult(std::optional<std::string> errorDescription) {
    std::lock_guard<std::mutex> lock(mutex);
    automatic = true;
    automaticError = std::move(errorDescription);
}

void RecordingWorkspace::setRequestObserver(std::function<void(const Request&)> newObserver) {
    std::lock_guard<std::mutex> lock(mutex);
    observer = std::move(newObserver);
}

bool RecordingWorkspace::complete(std::size_t index, std::optional<std::string> errorDescription) {
    Completion completion;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // An emptied slot was already completed or dropped, so a second call with the same index
        // returns false.
        if (index >= outstanding.size() || !outstanding[index]) return false;
        completion = std::move(outstanding[index]);
        // A moved-from std::function has an unspecified state; only the explicit null makes the
        // check above reliable.
        outstanding[index] = nullptr;
    }
    completions->async([completion = std::move(completion), errorDescription = std::move(errorDescription)] {
        completion(errorDescription);
    });
    return true;
}

void RecordingWorkspace::dropOutstanding() {
    std::vector<Completion> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Slots are emptied, not erased, so later indexes still match their requests.
        for (Completion& completion : outstanding) {
            if (completion) dropped.push_back(std::move(completion));
            completion = nullptr;
        }
    }
    // `dropped` goes here, outside the lock: its captures may own the caller of this workspace.
}

std::vector<RecordingWorkspace::Request> RecordingWorkspace::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

std::size_t RecordingWorkspace::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded.size();
}

void RecordingWorkspace::openApplication(const std::string& applicationPath,
                                         const platform::OpenConfiguration& configuration, Completion completion) {
    Request request{applicationPath, configuration, dispatch->isMainThread()};
    std::function<void(const Request&)> notify;
    std::optional<std::size_t> completeNow;
    std::optional<std::string> result;
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(request);
        outstanding.push_back(std::move(completion));
        notify = observer;
        if (automatic) {
            // The index is taken under the lock because another thread may append before
            // complete() runs.
            completeNow = outstanding.size() - 1;
            result = automaticError;
        }
    }
    if (notify) notify(request);
    // Must follow the unlock, since complete() takes the same mutex. If the observer already
    // completed this request, the call changes nothing.
    if (completeNow) complete(*completeNow, result);
}

}  // namespace lirra::standin

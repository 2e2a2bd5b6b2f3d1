#pragma once
// A workspace that records each open request. A request is completed later by
// `complete()`, or at once when an automatic result is set; completions run on
// the workspace's own serial queue (a thread that is neither the caller's nor
// the main thread).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lirra/platform/Dispatch.hpp"
#include "lirra/platform/Workspace.hpp"

namespace lirra::standin {

class RecordingWorkspace : public platform::Workspace {
public:
    struct Request {
        std::string applicationPath;
        platform::OpenConfiguration configuration;
        bool onMainThread = false;
    };

    explicit RecordingWorkspace(std::shared_ptr<platform::Dispatch> dispatch);

    // From now on every request completes at once: nothing for success, or the error description.
    void setAutomaticResult(std::optional<std::string> errorDescription);
    // Called (on the requesting thread) for each request as it is recorded.
    void setRequestObserver(std::function<void(const Request&)> observer);

    // Completes request `index` once; false when there is no such outstanding request.
    bool complete(std::size_t index, std::optional<std::string> errorDescription = std::nullopt);

    // Forgets the completions never delivered (as when the process ends), so
    // what they hold can go.
    void dropOutstanding();

    std::vector<Request> requests() const;
    std::size_t requestCount() const;

    void openApplication(const std::string& applicationPath, const platform::OpenConfiguration& configuration,
                         Completion completion) override;

private:
    std::shared_ptr<platform::Dispatch> dispatch;
    std::shared_ptr<platform::SerialQueue> completions;
    mutable std::mutex mutex;
    std::vector<Request> recorded;
    std::vector<Completion> outstanding;  // emptied once used
    bool automatic = false;
    std::optional<std::string> automaticError;
    std::function<void(const Request&)> observer;
};

}  // namespace lirra::standin

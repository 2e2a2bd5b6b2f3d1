#pragma once
// Opening an application bundle through the workspace.

#include <functional>
#include <optional>
#include <string>

namespace lirra::platform {

// An open configuration with the system's defaults.
struct OpenConfiguration {
    bool activates = true;
    bool hides = false;
    bool createsNewApplicationInstance = false;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    // The completion runs once, on a thread of the system's choosing, with the
    // error's localized description or nothing on success.
    using Completion = std::function<void(std::optional<std::string> errorDescription)>;
    virtual void openApplication(const std::string& applicationPath, const OpenConfiguration& configuration,
                                 Completion completion) = 0;
};

}  // namespace lirra::platform

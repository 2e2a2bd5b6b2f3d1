#pragma once
// Everything the launcher takes from the operating system, in one value.

#include <memory>

#include "lirra/platform/Bundles.hpp"
#include "lirra/platform/CoreMediaIO.hpp"
#include "lirra/platform/Dispatch.hpp"
#include "lirra/platform/Logging.hpp"
#include "lirra/platform/Workspace.hpp"

namespace lirra::platform {

struct Platform {
    std::shared_ptr<CoreMediaIO> coreMediaIO;
    std::shared_ptr<Dispatch> dispatch;
    std::shared_ptr<Bundles> bundles;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<Logging> logging;
};

// The platform of the running process; called once, on the main thread.
Platform makeProcessPlatform();

}  // namespace lirra::platform

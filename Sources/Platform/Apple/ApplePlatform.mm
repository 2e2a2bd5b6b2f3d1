#include "ApplePlatform.hpp"

#include "AppleDispatch.hpp"

namespace lirra::platform {

Platform makeProcessPlatform() {
    Platform platform;
    platform.coreMediaIO = makeAppleCoreMediaIO();
    platform.dispatch = std::make_shared<AppleDispatch>();
    platform.bundles = makeAppleBundles();
    platform.workspace = makeAppleWorkspace();
    platform.logging = makeAppleLogging();
    return platform;
}

}  // namespace lirra::platform

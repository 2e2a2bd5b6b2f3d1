/*
 * Declares factories that hand out the Apple services as shared pointers to their interfaces.
 */
#pragma once

#include "lirra/platform/Platform.hpp"

namespace lirra::platform {

std::shared_ptr<CoreMediaIO> makeAppleCoreMediaIO();
std::shared_ptr<Bundles> makeAppleBundles();
std::shared_ptr<Workspace> makeAppleWorkspace();
std::shared_ptr<Logging> makeAppleLogging();

}  // namespace lirra::platform

// The library's camera listing as every front end reads it: the tool's
// commands, its viewer and the GStreamer plugin. Calls lirra_list_devices;
// reports nothing itself.
#pragma once

#include "CameraStates.hpp"
#include "LirraBridge.h"

#include <optional>
#include <string>
#include <vector>

namespace lirra::tool {

// The cameras listed now, in the library's order; nullopt when the listing
// failed, with the library's text in 'failure'.
std::optional<std::vector<lirra_device_entry>> listedCameras(std::string& failure);

// The first camera that can be opened; "" when there is none, with the
// reason in 'failure' ("no camera found", "no openable camera among the 3
// listed (see 'lirra list')").
std::string firstOpenableCamera(const std::vector<lirra_device_entry>& cameras, std::string& failure);

}  // namespace lirra::tool

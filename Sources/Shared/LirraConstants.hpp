#pragma once
// The launcher's compiled-in constants.

#include <cstdint>

#include "lirra/platform/CoreMediaIO.hpp"

namespace lirra {

// Bundle identifier of the host application. The launcher's identifier and
// logging subsystem are this + ".launcher"; its queues are named after it.
inline constexpr const char* hostBundleIdentifier = "app.lirra.host";

// Unique identifier of the virtual camera the camera extension publishes.
inline constexpr const char* virtualCameraUID = "EEDE390F-F9C1-46B3-BCAC-740FA38E5184";

// The camera extension's own stream property: "1" while the virtual camera is
// in demand, "0" when it is not.
inline constexpr std::uint32_t cameraDemandSelector = platform::fourCharCode("lrdm");

}  // namespace lirra

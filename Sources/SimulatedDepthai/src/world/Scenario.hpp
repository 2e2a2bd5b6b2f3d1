// The scenario as the bus installs it: the file's plain values (read by
// lirra/scenario/ScenarioFormat.hpp, the one reader every bus shares) in the
// simulated depthai-core's own types. Conversion only: the bus installs the
// result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "XLink/XLinkPublicDefines.h"
#include "depthai-shared/common/UsbSpeed.hpp"
#include "lirra/scenario/ScenarioFormat.hpp"
#include "world/CameraState.hpp"

namespace lirra::sim::detail {

using Faults = lirra::scenario::Faults;

struct CameraConfig {
    std::string mxid;
    std::string name;
    CamState state = CamState::CameraMode;
    std::string sensor = "IMX378";
    dai::UsbSpeed usbSpeed = dai::UsbSpeed::SUPER;
    double latencyMs = 35;
    double offBusMs = 1000;
    double bootMs = 1000;
    double uploadMs = 2000;
    // What XLink reports for the device; anything but X_LINK_SUCCESS makes
    // it invalid: left out when skipInvalidDevices is true, never bootable.
    XLinkError_t status = X_LINK_SUCCESS;
    Faults faults;
};

// The file's own fields (timeScale scales every delay, enumerationMs is the
// USB work of one enumeration) with the cameras in the stand-in's types.
struct Scenario : lirra::scenario::Settings {
    std::vector<CameraConfig> cameras;
};

// Reading and converting; throw std::invalid_argument with a message that
// names the offending field.
Scenario parseScenario(const std::string& jsonText);
CameraConfig parseCamera(const nlohmann::json& j, const std::string& where);
using lirra::scenario::builtInScenario;
using lirra::scenario::parseFaults;
using lirra::scenario::parseJson;
using lirra::scenario::readTextFile;

}  // namespace lirra::sim::detail

// The scenario: what the bus holds at the start (its JSON form is described
// in lirra/sim/Simulator.hpp). Parsing only: the bus installs the result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "XLink/XLinkPublicDefines.h"
#include "depthai-shared/common/UsbSpeed.hpp"
#include "world/CameraState.hpp"

namespace lirra::sim::detail {

struct Faults {
    std::optional<std::string> jumpFails;
    bool staysInCameraMode = false;
    std::optional<std::string> romBootFails;
    bool staysInBootloader = false;
    std::optional<std::string> returnsAs;
    std::optional<std::string> uploadFails;
    std::optional<long long> lostAfterFrames;
    std::optional<long long> stallsAfterFrames;
    std::optional<long long> sendFailsAfter;
    std::optional<std::string> closeFailsText;
    bool closeFailsNonStd = false;
};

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

struct Scenario {
    double timeScale = 1.0;
    bool embeddedFirmwareMissing = false;
    bool pipelineSerializationFails = false;
    // USB work of one enumeration (scaled by timeScale), and whether the
    // cameras come back in a different order from one enumeration to the next.
    double enumerationMs = 30;
    bool enumerationOrderVaries = false;
    std::vector<CameraConfig> cameras;
};

// Scenario texts of the XLink statuses a camera can be reported with.
const char* statusText(XLinkError_t status);
std::optional<XLinkError_t> parseStatus(const std::string& text);

// Parsing; throw std::invalid_argument with a message that names the
// offending field ('what' names the text in a JSON syntax error).
nlohmann::json parseJson(const std::string& text, const std::string& what);
Scenario parseScenario(const std::string& jsonText);
CameraConfig parseCamera(const nlohmann::json& j, const std::string& where);
Faults parseFaults(const nlohmann::json& j, const std::string& where);

// The scenario used without LIRRA_SIM_SCENARIO (see Simulator.hpp).
const char* builtInScenario();
// The whole file, or nothing when it cannot be read.
std::optional<std::string> readTextFile(const std::string& path);

}  // namespace lirra::sim::detail

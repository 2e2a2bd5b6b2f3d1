// The scenario file: which cameras a simulated or emulated bus holds, in
// which states, with which delays and faults. One reader for every bus that
// takes the format (the simulated depthai-core and the emulated USB
// cameras), so a file means the same to both and is refused the same way.
// Plain values only: each bus maps them to its own types. Pure functions,
// callable from any thread. The format itself is described in docs/scenarios.md.
#pragma once

#include "lirra/scenario/UsbLink.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace lirra::scenario {

// The states a camera may start in, by their names in the file.
enum class State { CameraMode, Booted, Bootloader, Unbooted, FlashBooted };
constexpr const char* kStateNames[] = {"camera-mode", "booted", "bootloader", "unbooted", "flash-booted"};
constexpr const char* stateName(State s) {
    return kStateNames[static_cast<int>(s)];
}
std::optional<State> stateNamed(const std::string& text);
// "camera-mode, booted, bootloader, unbooted or flash-booted"
std::string stateNamesText();

// What XLink reports for a camera; anything but Success makes it invalid.
enum class Status { Success, InsufficientPermissions, DeviceAlreadyInUse, CommunicationFail, Error };
const char* statusName(Status s);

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

// Delays in milliseconds as written (not yet multiplied by timeScale).
struct Camera {
    std::string mxid;
    std::string name;  // "1.<n>" for the n-th camera when the file has none
    State state = State::CameraMode;
    std::string sensor = "IMX378";
    UsbSpeed usbSpeed = UsbSpeed::Super;
    double latencyMs = 35;
    double offBusMs = 1000;
    double bootMs = 1000;
    double uploadMs = 2000;
    Status status = Status::Success;
    Faults faults;
};

// The scenario's own fields, apart from its cameras.
struct Settings {
    double timeScale = 1.0;
    bool embeddedFirmwareMissing = false;
    bool pipelineSerializationFails = false;
    // USB work of one enumeration, and whether the cameras come back in a
    // different order from one enumeration to the next.
    double enumerationMs = 30;
    bool enumerationOrderVaries = false;
};

struct Scenario : Settings {
    std::vector<Camera> cameras;
};

// Parsing; each throws std::invalid_argument with a message that names the
// offending field ('what' names the text in a JSON syntax error).
nlohmann::json parseJson(const std::string& text, const std::string& what);
Scenario parseScenario(const std::string& jsonText);
Camera parseCamera(const nlohmann::json& j, const std::string& where);
Faults parseFaults(const nlohmann::json& j, const std::string& where);

// The scenario used when none is given: one camera in camera mode.
const char* builtInScenario();
// The whole file, or nothing when it cannot be read.
std::optional<std::string> readTextFile(const std::string& path);

}  // namespace lirra::scenario

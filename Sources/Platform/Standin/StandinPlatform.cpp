// The launcher's platform when it runs on the stand-ins.
//
// Test hook (stand-in builds only): when LIRRA_LAUNCHER_STANDIN_SCRIPT names a
// file, its lines drive the simulated CoreMediaIO. The main loop runs one line
// each time the whole program is idle (no block queued or running on any
// queue or the main thread) and returns once the last line has been handled
// and the program is idle again. Lines ('#' starts a comment):
//   device <deviceID> <uid>                               add a device to the system's device list
//   stream <deviceID> <streamID> <direction> <demand>     add an input stream with a demand property
//   demand <streamID> <text>                              change a stream's demand text
// Every open request is written to standard output as "open <path>" and
// completes with success; log entries go to standard error.
// Without the variable the main loop runs until the process is killed.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "lirra/platform/Platform.hpp"
#include "lirra/standin/RecordingLogging.hpp"
#include "lirra/standin/RecordingWorkspace.hpp"
#include "lirra/standin/SimulatedCoreMediaIO.hpp"
#include "lirra/standin/StandinBundles.hpp"
#include "lirra/standin/StandinDispatch.hpp"

namespace lirra::platform {

namespace {

using standin::SimulatedCoreMediaIO;

constexpr CMIOObjectPropertyAddress devicesAddress{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal,
                                                   kCMIOObjectPropertyElementMain};
constexpr CMIOObjectPropertyAddress uidAddress{kCMIODevicePropertyDeviceUID, kCMIOObjectPropertyScopeGlobal,
                                               kCMIOObjectPropertyElementMain};
constexpr CMIOObjectPropertyAddress streamsAddress{kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput,
                                                   kCMIOObjectPropertyElementMain};
constexpr CMIOObjectPropertyAddress directionAddress{kCMIOStreamPropertyDirection, kCMIOObjectPropertyScopeGlobal,
                                                     kCMIOObjectPropertyElementMain};
constexpr CMIOObjectPropertyAddress demandAddress{fourCharCode("lrdm"), kCMIOObjectPropertyScopeGlobal,
                                                  kCMIOObjectPropertyElementMain};

// Runs on the main thread only, from the main loop's idle hook.
class ScriptRunner {
public:
    ScriptRunner(std::shared_ptr<SimulatedCoreMediaIO> store, const std::string& path) : store(std::move(store)) {
        std::ifstream file(path);
        if (!file) std::fprintf(stderr, "standin: cannot read script %s\n", path.c_str());
        for (std::string line; std::getline(file, line);) {
            if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
            if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
        }
    }

    // Runs the next line; false when none is left.
    bool step() {
        if (next == lines.size()) return false;
        std::istringstream words(lines[next++]);
        std::string command;
        words >> command;
        CMIOObjectID device = 0, stream = 0;
        std::uint32_t direction = 0;
        std::string text;
        if (command == "device" && words >> device >> text) {
            store->setString(device, uidAddress, text, false);
            store->setObjectList(device, streamsAddress, {}, false);
            devices.push_back(device);
            store->setObjectList(kCMIOObjectSystemObject, devicesAddress, devices);
        } else if (command == "stream" && words >> device >> stream >> direction >> text) {
            store->setUInt32(stream, directionAddress, direction, false);
            store->setString(stream, demandAddress, text, false);
            streams[device].push_back(stream);
            store->setObjectList(device, streamsAddress, streams[device]);
        } else if (command == "demand" && words >> stream >> text) {
            store->setString(stream, demandAddress, text);
        } else {
            std::fprintf(stderr, "standin: unknown script line: %s\n", lines[next - 1].c_str());
        }
        return true;
    }

private:
    std::shared_ptr<SimulatedCoreMediaIO> store;
    std::vector<std::string> lines;
    std::size_t next = 0;
    std::vector<CMIOObjectID> devices;
    std::map<CMIOObjectID, std::vector<CMIOObjectID>> streams;
};

std::string executablePath() {
    std::vector<char> buffer(4096);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

Platform makeProcessPlatform() {
    auto dispatch = std::make_shared<standin::StandinDispatch>();
    auto store = std::make_shared<SimulatedCoreMediaIO>();
    auto workspace = std::make_shared<standin::RecordingWorkspace>(dispatch);
    workspace->setAutomaticResult(std::nullopt);
    workspace->setRequestObserver([](const standin::RecordingWorkspace::Request& request) {
        std::printf("open %s\n", request.applicationPath.c_str());
        std::fflush(stdout);
    });
    if (const char* script = std::getenv("LIRRA_LAUNCHER_STANDIN_SCRIPT"); script != nullptr) {
        auto runner = std::make_shared<ScriptRunner>(store, script);
        dispatch->setIdleHook([runner] { return runner->step(); });
    }
    Platform platform;
    platform.coreMediaIO = store;
    platform.dispatch = dispatch;
    platform.bundles = std::make_shared<standin::StandinBundles>(
        standin::StandinBundles::mainBundlePathForExecutable(executablePath()));
    platform.workspace = workspace;
    platform.logging = std::make_shared<standin::RecordingLogging>(stderr);
    return platform;
}

}  // namespace lirra::platform

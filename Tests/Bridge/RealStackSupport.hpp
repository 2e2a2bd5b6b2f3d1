// Helpers of the session tests on the real depthai-core: the emulated USB
// cameras of a scenario on this process's bus, one camera's scenario, the
// options and the frame counter the tests share.
#pragma once

#include "LirraBridge.h"
#include "SessionSupport.hpp"

#include <lirra/usbemu/EmulatedCameras.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace lirra::test::real {

inline constexpr const char* kMxId = "1844301011B546F500";

// The emulated cameras of one scenario, on the USB bus of this process
// for the life of the test.
class EmulatedScenario {
public:
    explicit EmulatedScenario(const std::string& json) {
        char path[] = "/tmp/lirra-real-scenario-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) close(fd);
        path_ = path;
        std::ofstream(path_) << json;
        cameras_ = std::make_unique<lirra::usbemu::EmulatedCameras>(lirra::usbemu::readScenarioCameras(path_));
    }
    ~EmulatedScenario() {
        cameras_.reset();
        std::remove(path_.c_str());
    }
    lirra::usbemu::EmulatedCameras& cameras() { return *cameras_; }

private:
    std::string path_;
    std::unique_ptr<lirra::usbemu::EmulatedCameras> cameras_;
};

// One camera; `extra` adds fields (faults) to its entry.
inline std::string oneCamera(const std::string& state, const std::string& extra = "") {
    std::string camera = std::string(R"({"mxid":")") + kMxId + R"(","name":"1.1","state":")" + state +
                         R"(","sensor":"IMX378","usbSpeed":"super","latencyMs":5)";
    if (!extra.empty()) camera += "," + extra;
    return R"({"timeScale":0.05,"cameras":[)" + camera + "}]}";
}

inline lirra_open_options quarterFrames() {
    lirra_open_options o{};
    o.isp_scale_numerator = 1;
    o.isp_scale_denominator = 4;  // 960x540 from the 4K sensor
    o.fps = 30;
    return o;
}

inline lirra_telemetry telemetry(LirraDeviceHandle* h) {
    lirra_telemetry t{};
    lirra_get_telemetry(h, &t);
    return t;
}

// Whether a thread named `name` runs in this process.
inline bool threadNamed(const std::string& name) {
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return false;
    bool found = false;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm;
        std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
        found = found || comm == name;
    }
    closedir(d);
    return found;
}

}  // namespace lirra::test::real

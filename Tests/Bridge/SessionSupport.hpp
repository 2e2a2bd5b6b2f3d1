// Helpers for tests that drive sessions through the exported functions on
// either camera stack (the simulated bus, or the real depthai-core on the
// emulated USB cameras): bounded waits, scenario text, the boot log.
#pragma once

#include "LirraBridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lirra::test {

// Waits for a condition by bounded polling; never a blind sleep.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A scenario camera in JSON; fast boot delays unless the test says otherwise.
inline std::string camera(const std::string& mxid, const std::string& state, const std::string& extra = "") {
    static int nextPort = 1;  // distinct USB ports for distinct cameras
    std::string json = R"({"mxid":")" + mxid + R"(","name":"1.)" + std::to_string(nextPort++) + R"(","state":")" +
                       state + R"(","sensor":"IMX378","usbSpeed":"super","latencyMs":5)";
    if (!extra.empty()) json += "," + extra;
    return json + "}";
}

inline std::string scenario(const std::vector<std::string>& cameras, double timeScale = 0.01,
                            const std::string& extraTop = "") {
    std::string json = R"({"timeScale":)" + std::to_string(timeScale);
    if (!extraTop.empty()) json += "," + extraTop;
    json += R"(,"cameras":[)";
    for (size_t i = 0; i < cameras.size(); ++i) json += (i ? "," : "") + cameras[i];
    return json + "]}";
}

// Collects boot-log lines from any thread.
class BootLogCollector {
public:
    BootLogCollector() { lirra_set_boot_logger(&BootLogCollector::collect, this); }
    ~BootLogCollector() { lirra_set_boot_logger(nullptr, nullptr); }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Line texts without the "[ s.ss s] " stamp.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) out.push_back(l.substr(l.find("] ") + 2));
        return out;
    }
    bool contains(const std::string& text) const {
        for (const auto& t : texts())
            if (t == text) return true;
        return false;
    }
    size_t countStartingWith(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& t : texts()) n += t.rfind(prefix, 0) == 0;
        return n;
    }

private:
    static void collect(const char* line, void* user) {
        auto* self = static_cast<BootLogCollector*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(line);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline lirra_open_options smallFrames(int fps = 30) {
    // 480x270 frames keep the tests light; the sensor stays 3840x2160.
    lirra_open_options o{};
    o.isp_scale_numerator = 1;
    o.isp_scale_denominator = 8;
    o.fps = fps;
    o.skip_isp_scale = false;
    o.orientation = 0;
    o.tuning_blob_path = nullptr;
    return o;
}

// Counts the frames of a session and checks each as a host would read it;
// `afterClose` set by the test once lirra_close returned makes a later call
// visible.
struct FrameCounter {
    std::atomic<int> frames{0};
    std::atomic<int> lastWidth{0};
    std::atomic<int> lastHeight{0};
    std::atomic<bool> afterClose{false};
    std::atomic<bool> calledAfterClose{false};
    static void onFrame(const uint8_t* y, int32_t ys, const uint8_t* uv, int32_t uvs, int32_t w, int32_t h, int64_t,
                        void* user, double) {
        auto* self = static_cast<FrameCounter*>(user);
        if (self->afterClose) self->calledAfterClose = true;
        // The planes are readable for the whole of the callback.
        volatile uint8_t sink = y[0] ^ y[static_cast<size_t>(w) * h - 1] ^ uv[static_cast<size_t>(w) * (h / 2) - 1];
        (void)sink;
        EXPECT_EQ(ys, w);
        EXPECT_EQ(uvs, w);
        EXPECT_EQ(uv, y + static_cast<size_t>(w) * h);
        self->lastWidth = w;
        self->lastHeight = h;
        ++self->frames;
    }
};

}  // namespace lirra::test

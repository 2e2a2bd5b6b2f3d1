// Sessions through the real depthai-core and the real XLink, against the
// emulated USB cameras of this process (their booted firmware answers as
// the camera's does): frames and their metadata, controls reaching the
// camera and coming back in the metadata, regions, teardown, and the
// session faults a camera shows on the wire (lost, stalled, refused
// controls). The same behaviours the simulated bus's session tests pin,
// held to the real library.
#include "LirraBridge.h"
#include "SessionSupport.hpp"

#include <lirra/usbemu/EmulatedCameras.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using lirra::test::BootLogCollector;
using lirra::test::waitUntil;

constexpr const char* kMxId = "1844301011B546F500";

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
std::string oneCamera(const std::string& state, const std::string& extra = "") {
    std::string camera = std::string(R"({"mxid":")") + kMxId + R"(","name":"1.1","state":")" + state +
                         R"(","sensor":"IMX378","usbSpeed":"super","latencyMs":5)";
    if (!extra.empty()) camera += "," + extra;
    return R"({"timeScale":0.05,"cameras":[)" + camera + "}]}";
}

lirra_open_options quarterFrames() {
    lirra_open_options o{};
    o.isp_scale_numerator = 1;
    o.isp_scale_denominator = 4;  // 960x540 from the 4K sensor
    o.fps = 30;
    return o;
}

struct Frames {
    std::atomic<int> count{0};
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> calledAfterClose{false};
    static void onFrame(const uint8_t* y, int32_t ys, const uint8_t* uv, int32_t uvs, int32_t w, int32_t h, int64_t,
                        void* user, double) {
        auto* self = static_cast<Frames*>(user);
        if (self->closed) self->calledAfterClose = true;
        EXPECT_EQ(ys, w);
        EXPECT_EQ(uvs, w);
        EXPECT_EQ(uv, y + static_cast<size_t>(w) * h);
        self->width = w;
        self->height = h;
        ++self->count;
    }
};

lirra_telemetry telemetry(LirraDeviceHandle* h) {
    lirra_telemetry t{};
    lirra_get_telemetry(h, &t);
    return t;
}

lirra_controls automaticControls() {
    lirra_controls c{};
    c.auto_exposure = true;
    c.exposure_us = 10000;
    c.iso = 400;
    c.af_mode = 3;
    c.lens_position = 128;
    c.af_lens_max = 255;
    c.awb_mode = 1;
    c.white_balance_k = 5000;
    c.anti_banding = 3;
    return c;
}

TEST(RealStack, WalksACameraFromCameraModeToFramesWithTheirMetadata) {
    EmulatedScenario bus(oneCamera("camera-mode"));
    BootLogCollector log;
    Frames frames;
    const auto options = quarterFrames();
    LirraDeviceHandle* h = lirra_open(kMxId, &options, &Frames::onFrame, &frames);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    for (const char* line : {"bootloader reached - requesting USB ROM boot",
                             "ROM bootloader reached - handing off to depthai",
                             "sensor: IMX378 \xC2\xB7 streams open: video (NV12), control"})
        EXPECT_TRUE(log.contains(line)) << line;

    ASSERT_TRUE(waitUntil([&] { return frames.count >= 5; }));
    EXPECT_EQ(frames.width, 960);
    EXPECT_EQ(frames.height, 540);
    char name[32];
    int speed = 0;
    ASSERT_EQ(lirra_get_info(h, name, sizeof name, &speed, nullptr, nullptr), 1);
    EXPECT_STREQ(name, "IMX378");
    EXPECT_EQ(speed, LIRRA_USB_SPEED_SUPER);
    // The camera's automatic modes settle on what its fixed scene needs,
    // and the telemetry is the frames' own metadata.
    EXPECT_TRUE(waitUntil([&] {
        const auto t = telemetry(h);
        return t.exposure_us == 20000 && t.iso == 400 && t.color_temperature_k == 5000 && t.lens_position == 150;
    }));
    EXPECT_GT(telemetry(h).latency_ms, 0.0);

    lirra_close(h);
    frames.closed = true;
    const int atClose = frames.count;
    // The camera was reset by the close and comes back as it started.
    EXPECT_TRUE(waitUntil([&] {
        return bus.cameras().states().front() == lirra::usbemu::CameraState::CameraMode &&
               bus.cameras().reenumerations() >= 4;
    }));
    EXPECT_EQ(frames.count, atClose);
    EXPECT_FALSE(frames.calledAfterClose);
}

TEST(RealStack, ControlsAndRegionsReachTheCameraAndComeBackInTheMetadata) {
    EmulatedScenario bus(oneCamera("unbooted"));
    Frames frames;
    const auto options = quarterFrames();
    LirraDeviceHandle* h = lirra_open(kMxId, &options, &Frames::onFrame, &frames);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    ASSERT_TRUE(waitUntil([&] { return frames.count >= 2; }));

    lirra_controls c = automaticControls();
    c.auto_exposure = false;
    c.exposure_us = 8000;
    c.iso = 800;
    c.manual_focus = true;
    c.lens_position = 90;
    c.manual_white_balance = true;
    c.white_balance_k = 6500;
    lirra_set_controls(h, &c);
    EXPECT_TRUE(waitUntil([&] {
        const auto t = telemetry(h);
        return t.exposure_us == 8000 && t.iso == 800 && t.lens_position == 90 && t.color_temperature_k == 6500;
    }));

    // Back to automatic focus, then a focus region: the sweep ends where
    // the scene is sharp.
    c.manual_focus = false;
    lirra_set_controls(h, &c);
    lirra_set_focus_region(h, 0.25f, 0.25f, 0.5f, 0.5f);
    EXPECT_TRUE(waitUntil([&] { return telemetry(h).lens_position == 150; }));
    lirra_close(h);
}

TEST(RealStack, ALostCameraIsReportedAndTheSessionStillCloses) {
    EmulatedScenario bus(oneCamera("unbooted", R"("faults":{"lostAfterFrames":10})"));
    BootLogCollector log;
    Frames frames;
    const auto options = quarterFrames();
    LirraDeviceHandle* h = lirra_open(kMxId, &options, &Frames::onFrame, &frames);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    ASSERT_TRUE(waitUntil([&] { return log.countStartingWith("camera lost: ") == 1; }));
    EXPECT_EQ(std::string(lirra_last_error()).rfind("camera lost: ", 0), 0u) << lirra_last_error();
    EXPECT_LE(frames.count, 10);
    EXPECT_EQ(telemetry(h).frame_rate, 0.0);
    lirra_close(h);
}

TEST(RealStack, AStalledCameraClosesAndSendsNothingAfterItsLastFrame) {
    EmulatedScenario bus(oneCamera("unbooted", R"("faults":{"stallsAfterFrames":5})"));
    Frames frames;
    const auto options = quarterFrames();
    LirraDeviceHandle* h = lirra_open(kMxId, &options, &Frames::onFrame, &frames);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    ASSERT_TRUE(waitUntil([&] { return frames.count >= 5; }));
    EXPECT_EQ(frames.count, 5);
    lirra_close(h);  // returns although no frame will come: the test's timeout is the bound
    frames.closed = true;
    EXPECT_FALSE(frames.calledAfterClose);
}

TEST(RealStack, ARefusedControlWriteIsRecordedAndFramesGoOn) {
    EmulatedScenario bus(oneCamera("unbooted", R"("faults":{"sendFailsAfter":1})"));
    Frames frames;
    const auto options = quarterFrames();
    LirraDeviceHandle* h = lirra_open(kMxId, &options, &Frames::onFrame, &frames);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    ASSERT_TRUE(waitUntil([&] { return frames.count >= 2; }));
    // The camera refuses the second write; depthai-core's writer thread
    // finds out after the send that queued it has returned, so a later
    // send is the one that fails.
    EXPECT_TRUE(waitUntil([&] {
        lirra_trigger_autofocus(h);
        return std::string(lirra_last_error()).find("Couldn't write data to stream: 'control'") != std::string::npos;
    })) << lirra_last_error();
    const int before = frames.count;
    EXPECT_TRUE(waitUntil([&] { return frames.count >= before + 3; }));
    lirra_close(h);
}

}  // namespace

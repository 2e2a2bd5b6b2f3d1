// Sessions through the real depthai-core and the real XLink, against the
// emulated USB cameras of this process (their booted firmware answers as
// the camera's does): frames and their metadata, controls reaching the
// camera and coming back in the metadata, regions, teardown, and the
// session faults a camera shows on the wire (lost, stalled, refused
// controls). The same behaviours the simulated bus's session tests pin,
// held to the real library.
#include "LirraBridge.h"
#include "ControlTable.hpp"
#include "RealStackSupport.hpp"
#include "SessionSupport.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace lirra::test::real;
using lirra::test::BootLogCollector;
using lirra::test::FrameCounter;
using lirra::test::waitUntil;

TEST(RealStack, WalksACameraFromCameraModeToFramesWithTheirMetadata) {
    EmulatedScenario bus(oneCamera("camera-mode"));
    BootLogCollector log;
    FrameCounter counter;
    const auto options = quarterFrames();
    LirraDeviceHandle* h = lirra_open(kMxId, &options, &FrameCounter::onFrame, &counter);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    for (const char* line :
         {"bootloader reached - requesting USB ROM boot", "ROM bootloader reached - handing off to depthai",
          "sensor: IMX378 \xC2\xB7 streams open: video (NV12), control"})
        EXPECT_TRUE(log.contains(line)) << line;

    ASSERT_TRUE(waitUntil([&] { return counter.frames >= 5; }));
    EXPECT_EQ(counter.lastWidth, 960);
    EXPECT_EQ(counter.lastHeight, 540);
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
    counter.afterClose = true;
    const int atClose = counter.frames;
    // The camera was reset by the close and comes back as it started.
    EXPECT_TRUE(waitUntil([&] {
        return bus.cameras().states().front() == lirra::usbemu::CameraState::CameraMode &&
               bus.cameras().reenumerations() >= 4;
    }));
    EXPECT_EQ(counter.frames, atClose);
    EXPECT_FALSE(counter.calledAfterClose);
}

// The real depthai-core lists a camera in camera mode as booted and would
// not open it by itself; without an id the library takes it as the first
// camera that can be opened and walks it.
TEST(RealStack, WithoutAnIdTheCameraInCameraModeIsWalked) {
    EmulatedScenario bus(oneCamera("camera-mode"));
    BootLogCollector log;
    FrameCounter counter;
    const auto options = quarterFrames();
    LirraDeviceHandle* h = lirra_open(nullptr, &options, &FrameCounter::onFrame, &counter);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    for (const std::string& line : {std::string("camera ") + kMxId + " chosen: the first listed that can be opened",
                                    std::string("ROM bootloader reached - handing off to depthai"),
                                    std::string("target: legacy R5 - booting firmware into VPU RAM")})
        EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_TRUE(waitUntil([&] { return counter.frames >= 3; }));
    lirra_close(h);
    EXPECT_TRUE(waitUntil([&] { return bus.cameras().states().front() == lirra::usbemu::CameraState::CameraMode; }));
}

TEST(RealStack, ControlsAndRegionsReachTheCameraAndComeBackInTheMetadata) {
    EmulatedScenario bus(oneCamera("unbooted"));
    FrameCounter counter;
    const auto options = quarterFrames();
    LirraDeviceHandle* h = lirra_open(kMxId, &options, &FrameCounter::onFrame, &counter);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    ASSERT_TRUE(waitUntil([&] { return counter.frames >= 2; }));

    lirra_controls c = lirra::tool::startingControls();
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
    FrameCounter counter;
    const auto options = quarterFrames();
    LirraDeviceHandle* h = lirra_open(kMxId, &options, &FrameCounter::onFrame, &counter);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    ASSERT_TRUE(waitUntil([&] { return log.countStartingWith("camera lost: ") == 1; }));
    EXPECT_EQ(std::string(lirra_last_error()).rfind("camera lost: ", 0), 0u) << lirra_last_error();
    EXPECT_LE(counter.frames, 10);
    EXPECT_EQ(telemetry(h).frame_rate, 0.0);
    lirra_close(h);
}

TEST(RealStack, AStalledCameraClosesAndSendsNothingAfterItsLastFrame) {
    EmulatedScenario bus(oneCamera("unbooted", R"("faults":{"stallsAfterFrames":5})"));
    FrameCounter counter;
    const auto options = quarterFrames();
    LirraDeviceHandle* h = lirra_open(kMxId, &options, &FrameCounter::onFrame, &counter);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    // Five frames leave the camera; the host's one-frame queue keeps only
    // the newest of those that arrive together (a busy machine), never adds
    // one.
    ASSERT_TRUE(waitUntil([&] { return counter.frames >= 1; }));
    lirra_close(h);  // returns although no frame will come: the test's timeout is the bound
    EXPECT_LE(counter.frames, 5);
    counter.afterClose = true;
    EXPECT_FALSE(counter.calledAfterClose);
}

TEST(RealStack, ARefusedControlWriteIsRecordedAndFramesGoOn) {
    EmulatedScenario bus(oneCamera("unbooted", R"("faults":{"sendFailsAfter":1})"));
    FrameCounter counter;
    const auto options = quarterFrames();
    LirraDeviceHandle* h = lirra_open(kMxId, &options, &FrameCounter::onFrame, &counter);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    ASSERT_TRUE(waitUntil([&] { return counter.frames >= 2; }));
    // The camera refuses the second write; depthai-core's writer thread
    // finds out after the send that queued it has returned, so a later
    // send is the one that fails.
    EXPECT_TRUE(waitUntil([&] {
        lirra_trigger_autofocus(h);
        return std::string(lirra_last_error()).find("Couldn't write data to stream: 'control'") != std::string::npos;
    })) << lirra_last_error();
    const int before = counter.frames;
    EXPECT_TRUE(waitUntil([&] { return counter.frames >= before + 3; }));
    lirra_close(h);
}

}  // namespace

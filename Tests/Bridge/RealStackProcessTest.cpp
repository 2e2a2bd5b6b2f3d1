// What a second host process meets on the emulated USB cameras through the
// real depthai-core and XLink: a camera whose host was killed mid-stream
// (its watchdog resets it; the next host waits for that and gets frames),
// a camera another live host streams from (refused at once, the first
// undisturbed), and a hung camera that takes nothing while the host sends
// controls (lirra_close does not wait on it, the process exits). The bus
// lives in this process; the other host is RealStackHost, a child that
// reaches it through the inherited preload. Each case needs a process of
// its own, as ctest runs them: depthai-core's libusb context outlives one
// case's bus and does not see the next one's alike.
#include "LirraBridge.h"
#include "RealStackSupport.hpp"
#include "SessionSupport.hpp"
#include "Subprocess.hpp"

#include <libusb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace lirra::test::real;
using lirra::test::BootLogCollector;
using lirra::test::FrameCounter;
using lirra::test::Process;
using lirra::test::waitUntil;
using Clock = std::chrono::steady_clock;

const std::string kInUse = std::string("camera ") + kMxId + " is in use by another process";
const std::string kLeftBooted =
    std::string("camera ") + kMxId + " was left booted by a process that ended - waiting for it to reset";

bool has(const std::string& out, const std::string& text) {
    return out.find(text) != std::string::npos;
}

// The number after `key` in `out` (-1 when it is not there).
double figure(const std::string& out, const std::string& key) {
    const auto at = out.find(key);
    return at == std::string::npos ? -1 : std::stod(out.substr(at + key.size()));
}

// How many "frames N" progress lines the other host has written.
std::size_t progressLines(const std::string& out) {
    std::size_t count = 0;
    for (std::size_t at = out.find("\nframes "); at != std::string::npos; at = out.find("\nframes ", at + 1)) ++count;
    return count;
}

// Whether interface 0 of the camera can be claimed now. The kernel drops a
// dead process's claim with its files at once; the emulation drops it when
// its worker thread has seen the process's connection go, a moment later.
bool cameraUnclaimed() {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) return false;
    bool free = false;
    libusb_device** devices = nullptr;
    const ssize_t n = libusb_get_device_list(context, &devices);
    for (ssize_t i = 0; i < n && !free; ++i) {
        libusb_device_handle* handle = nullptr;
        if (libusb_open(devices[i], &handle) != LIBUSB_SUCCESS) continue;
        unsigned char serial[64] = {};
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(devices[i], &d);
        if (d.iSerialNumber != 0 &&
            libusb_get_string_descriptor_ascii(handle, d.iSerialNumber, serial, sizeof serial) > 0 &&
            std::strcmp(reinterpret_cast<char*>(serial), kMxId) == 0 && libusb_claim_interface(handle, 0) == 0) {
            libusb_release_interface(handle, 0);
            free = true;
        }
        libusb_close(handle);
    }
    if (devices != nullptr) libusb_free_device_list(devices, 1);
    libusb_exit(context);
    return free;
}

TEST(RealStackProcesses, AHostKilledMidStreamLeavesACameraTheNextHostOpens) {
    EmulatedScenario bus(oneCamera("camera-mode"));
    {
        Process first({LIRRA_REAL_STACK_HOST, kMxId, "stream"});
        ASSERT_TRUE(first.waitForOutput([](const std::string& out) { return has(out, "first-frame"); },
                                        std::chrono::seconds(90)));
        first.sendSignal(SIGKILL);
        EXPECT_EQ(first.wait(std::chrono::seconds(10)).signal, SIGKILL);
    }
    ASSERT_TRUE(waitUntil(cameraUnclaimed, std::chrono::seconds(5)));

    // The relaunched host: one lirra_open, no retry.
    BootLogCollector log;
    FrameCounter counter;
    const auto options = quarterFrames();
    const auto start = Clock::now();
    LirraDeviceHandle* h = lirra_open(kMxId, &options, &FrameCounter::onFrame, &counter);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    ASSERT_TRUE(waitUntil([&] { return counter.frames >= 1; }));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_TRUE(log.contains(kLeftBooted));
    EXPECT_TRUE(log.contains("bootloader reached - requesting USB ROM boot"));
    std::printf("first try to first frame after the host was killed: %.0f ms\n", ms);
    RecordProperty("first_try_to_first_frame_ms", static_cast<int>(ms));
    lirra_close(h);
    // The device close runs on a thread of the library: it ends before the
    // bus goes.
    EXPECT_TRUE(waitUntil([] { return !threadNamed("lirra-close"); }, std::chrono::seconds(30)));
}

TEST(RealStackProcesses, ASecondProcessIsRefusedAndTheFirstStreamsOn) {
    EmulatedScenario bus(oneCamera("unbooted"));
    Process first({LIRRA_REAL_STACK_HOST, kMxId, "stream"});
    ASSERT_TRUE(
        first.waitForOutput([](const std::string& out) { return has(out, "first-frame"); }, std::chrono::seconds(90)));

    BootLogCollector log;
    const auto options = quarterFrames();
    const auto start = Clock::now();
    EXPECT_EQ(lirra_open(kMxId, &options, nullptr, nullptr), nullptr);
    const double refusedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_EQ(lirra_last_error(), kInUse);
    EXPECT_TRUE(log.contains(kInUse)) << ::testing::PrintToString(log.texts());
    // Not depthai-core's 5 s of connection attempts: the claim tells at once.
    EXPECT_LT(refusedMs, 5000);

    // The first host's frames go on after the refusal: two more progress
    // lines (15 frames each) than it had written by then.
    std::size_t atRefusal = 0;
    first.waitForOutput(
        [&](const std::string& sofar) {
            atRefusal = progressLines(sofar);
            return true;
        },
        std::chrono::milliseconds(0));
    ASSERT_TRUE(first.waitForOutput([&](const std::string& sofar) { return progressLines(sofar) >= atRefusal + 2; },
                                    std::chrono::seconds(30)));
    first.sendSignal(SIGTERM);
    const lirra::test::ProcessResult result = first.wait(std::chrono::seconds(30));
    EXPECT_TRUE(result.exited) << result.out;
    EXPECT_FALSE(has(result.out, "camera lost")) << result.out;
    const double gap = figure(result.out, "gap_ms=");
    EXPECT_GE(gap, 0) << result.out;
    std::printf("second process refused after %.0f ms; the first's longest frame gap %.1f ms\n", refusedMs, gap);
    RecordProperty("refused_ms", static_cast<int>(refusedMs));
    RecordProperty("first_longest_gap_ms", static_cast<int>(gap));
}

TEST(RealStackProcesses, CloseOfAHungCameraDoesNotWaitAndTheProcessExits) {
    EmulatedScenario bus(oneCamera("unbooted", R"("faults":{"stallsAfterFrames":5})"));
    Process host({LIRRA_REAL_STACK_HOST, kMxId, "hang"});
    ASSERT_TRUE(
        host.waitForOutput([](const std::string& out) { return has(out, "close_ms="); }, std::chrono::seconds(90)));
    const auto closed = Clock::now();
    const lirra::test::ProcessResult result = host.wait(std::chrono::seconds(60));
    const double exitMs = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.out;
    const double closeMs = figure(result.out, "close_ms=");
    EXPECT_GE(closeMs, 0);
    std::printf("lirra_close on a hung camera: %.1f ms; the process ended %.0f ms later\n", closeMs, exitMs);
    RecordProperty("close_ms", static_cast<int>(closeMs));
    RecordProperty("exit_after_close_ms", static_cast<int>(exitMs));
}

}  // namespace

// The walk of a camera in camera mode against depthai-core's slow parts, end
// to end through the exported functions, under umockdev's preload so the
// stock-firmware probe sees the simulated camera through the real libusb.
#include "LirraBridge.h"
#include "SimFixture.hpp"

#include <lirra/sim/Simulator.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using lirra::test::BootLogCollector;
using lirra::test::camera;
using lirra::test::nothingLeftBehind;
using lirra::test::scenario;
using lirra::test::smallFrames;
using lirra::test::waitUntil;

void ignoreFrame(const std::uint8_t*, std::int32_t, const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t,
                 std::int64_t, void*, double) {}

// depthai-core's bootloader close takes up to 1.5 s (it joins the
// connection's watchdog and link monitor). The walk goes on to USB ROM boot
// and the firmware upload while the bootloader closes on a thread of its
// own, and lirra_open joins that thread before it returns. Here the close
// is held until released, so neither depends on timing.
TEST(Walk, GoesOnWhileTheBootloaderClosesAndTheOpenJoinsTheClose) {
    const std::string id = "1844301011B546F500";
    lirra::sim::loadScenario(scenario({camera(id, "camera-mode")}));
    lirra::sim::holdBootloaderCloses(true);
    BootLogCollector log;
    const auto options = smallFrames();
    std::atomic<bool> returned{false};
    LirraDeviceHandle* h = nullptr;
    std::thread opener([&] {
        h = lirra_open(id.c_str(), &options, &ignoreFrame, nullptr);
        returned = true;
    });
    const bool walkedOn = waitUntil([&] { return log.countStartingWith("XLink handshake ok") == 1; });
    const bool returnedWhileHeld = returned.load();
    lirra::sim::holdBootloaderCloses(false);
    opener.join();

    EXPECT_TRUE(walkedOn) << "the walk waited for the bootloader's close";
    EXPECT_FALSE(returnedWhileHeld) << "lirra_open returned before the bootloader's close ended";
    EXPECT_EQ(log.countStartingWith("ROM bootloader reached - handing off to depthai"), 1u);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    lirra_close(h);
    EXPECT_TRUE(nothingLeftBehind());
}

}  // namespace

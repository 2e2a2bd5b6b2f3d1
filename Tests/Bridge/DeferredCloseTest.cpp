// The device close that lirra_close hands to a thread of the library: a
// close that hangs holds up only an open of its own camera (and that one
// only for the bound), and the process's exit waits for a close still
// running. Against the static twin, which lets the tests set the bound.
#include "LirraBridge.h"
#include "SimFixture.hpp"
#include "WarmConnections.hpp"

#include <lirra/sim/Simulator.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using lirra::test::BootLogCollector;
using lirra::test::camera;
using lirra::test::nothingLeftBehind;
using lirra::test::scenario;
using lirra::test::smallFrames;
using lirra::test::waitUntil;

int connections() {
    return lirra::sim::liveCounts().deviceConnections;
}

TEST(DeferredClose, AHeldCloseHoldsUpOnlyAnOpenOfItsOwnCamera) {
    const std::string held = "CLOSE0001", other = "CLOSE0002";
    lirra::sim::loadScenario(scenario({camera(held, "unbooted"), camera(other, "unbooted")}));
    const auto options = smallFrames();
    LirraDeviceHandle* h = lirra_open(held.c_str(), &options, nullptr, nullptr);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    lirra::sim::holdDeviceCloses(true);
    lirra_close(h);
    EXPECT_TRUE(waitUntil([&] { return lirra::sim::deviceResets(held) == 1; }));
    EXPECT_TRUE(lirra::isClosing(held));

    // Another camera opens without waiting.
    {
        BootLogCollector log;
        LirraDeviceHandle* o = lirra_open(other.c_str(), &options, nullptr, nullptr);
        ASSERT_NE(o, nullptr) << lirra_last_error();
        EXPECT_EQ(log.countStartingWith("waiting for the close of "), 0u);
        lirra_close(o);
    }
    // The held camera's own open waits for the bound, says so, then goes on.
    {
        lirra::setCloseWaitBoundForTesting(50ms);
        BootLogCollector log;
        LirraDeviceHandle* again = lirra_open(held.c_str(), &options, nullptr, nullptr);
        EXPECT_TRUE(log.contains("waiting for the close of camera " + held + " to finish"));
        EXPECT_EQ(log.countStartingWith("close of camera " + held + " still running after "), 1u);
        lirra::setCloseWaitBoundForTesting(10s);
        lirra::sim::holdDeviceCloses(false);
        if (again != nullptr) lirra_close(again);
    }
    lirra::closeAllWarm();
    EXPECT_FALSE(lirra::isClosing(held));
    EXPECT_TRUE(nothingLeftBehind());
}

// The process's exit (the same static objects as the library's unload)
// with a device close still running: it waits for the close, and calls no
// host callback once the exit has begun, though the close fails meanwhile
// (which the boot log would report). The camera's reset reached it.
std::atomic<bool> gExitBegun{false};
std::atomic<int> gCallsAfterExitBegun{0};
void countCallsAfterExitBegun(const char*, void*) {
    if (gExitBegun) ++gCallsAfterExitBegun;
}

TEST(DeferredCloseUnload, ExitWaitsForAPendingCloseAndCallsTheHostNoMore) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(
        {
            const std::string id = "CLOSE0003";
            lirra::sim::loadScenario(scenario({camera(id, "unbooted")}));
            // Registered before the closer exists, so it runs after the
            // closer's destructor and sees what that left.
            std::atexit([] {
                const bool closed = connections() == 0 && lirra::sim::deviceResets("CLOSE0003") == 1;
                std::_Exit(closed && gCallsAfterExitBegun == 0 ? 0 : 3);
            });
            const auto options = smallFrames();
            LirraDeviceHandle* h = lirra_open(id.c_str(), &options, nullptr, nullptr);
            if (h == nullptr) std::_Exit(4);
            lirra_set_boot_logger(&countCallsAfterExitBegun, nullptr);
            lirra::sim::setFaults(id, R"({"closeFails":"X_LINK_ERROR on close"})");
            // Held: the close is certainly still running when exit begins.
            lirra::sim::holdDeviceCloses(true);
            lirra_close(h);
            if (!lirra::isClosing(id)) std::_Exit(5);
            // Registered last, so it runs first: the exit has begun. The
            // close is let go while the library's exit-time objects wait.
            std::atexit([] {
                gExitBegun = true;
                std::thread([] {
                    std::this_thread::sleep_for(50ms);
                    lirra::sim::holdDeviceCloses(false);
                }).detach();
            });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A stalled camera takes nothing: its control writer waits, the "control"
// queue fills, and a send waits for room. The worker's send is dropped when
// the session closes and a host thread's gives up after its bound, so
// neither lirra_close nor a command waits on the camera.
TEST(DeferredClose, ControlsToACameraThatStoppedReadingHoldUpNothing) {
    lirra::sim::loadScenario(scenario({camera("HUNG0001", "unbooted", R"("faults":{"stallsAfterFrames":2})")}));
    const auto options = smallFrames();
    LirraDeviceHandle* h = lirra_open("HUNG0001", &options, nullptr, nullptr);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    // Commands until one finds the queue full behind the stalled writer.
    lirra_controls c{};
    int sent = 0;
    EXPECT_TRUE(waitUntil([&] {
        c.exposure_us = 1000 + ++sent;
        lirra_set_controls(h, &c);
        lirra_trigger_autofocus(h);
        return std::strcmp(lirra_last_error(), "control not sent: the camera is not taking messages") == 0;
    })) << lirra_last_error();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        lirra_close(h);
        closed = true;
    });
    const bool returned = waitUntil([&] { return closed.load(); });
    if (!returned) lirra::sim::unplug("HUNG0001");  // unsticks it for the report
    closer.join();
    EXPECT_TRUE(returned) << "lirra_close waited on a camera that takes nothing";
    EXPECT_TRUE(waitUntil([] { return nothingLeftBehind(); }));
}

}  // namespace

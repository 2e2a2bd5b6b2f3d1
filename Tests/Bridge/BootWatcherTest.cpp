// White-box tests of the boot watcher, on the simulated camera bus.
#include "BootWatcher.hpp"
#include "BridgeState.hpp"
#include "LirraBridge.h"
#include "SimFixture.hpp"

#include <lirra/sim/Simulator.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

namespace {

using lirra::test::BootLogCollector;
using lirra::test::camera;
using lirra::test::scenario;
using lirra::test::waitUntil;

// ---------------------------------------------------------------- watcher

class Watcher : public ::testing::Test {
protected:
    void start() { watcher_.emplace(); }
    void stop() { watcher_.reset(); }
    void TearDown() override { stop(); }
    // Waits until the watcher has polled at least n more times.
    void polls(int n) {
        const int target = lirra::sim::enumerationCount() + n;
        ASSERT_TRUE(waitUntil([&] { return lirra::sim::enumerationCount() >= target; }));
    }
    std::optional<lirra::BootWatcher> watcher_;
    BootLogCollector log;
};

TEST_F(Watcher, NoCameraForTheWholeRunLogsOneLine) {
    lirra::sim::loadScenario(scenario({}));
    start();
    polls(4);
    stop();
    EXPECT_EQ(log.texts(), std::vector<std::string>{"device off the bus (re-enumerating)"});
}

TEST_F(Watcher, CameraStayingInOneStateLogsOnce) {
    lirra::sim::loadScenario(scenario({camera("W1", "bootloader")}));
    start();
    polls(4);
    stop();
    EXPECT_EQ(log.texts(), std::vector<std::string>{"device state: bootloader"});
}

TEST_F(Watcher, BootedOffTheBusAndBackLogsThreeLines) {
    lirra::sim::loadScenario(scenario({camera("W1", "booted")}));
    start();
    ASSERT_TRUE(waitUntil([&] { return log.lines().size() == 1; }));
    lirra::sim::unplug("W1");
    ASSERT_TRUE(waitUntil([&] { return log.lines().size() == 2; }));
    lirra::sim::plug(camera("W1", "booted"));
    ASSERT_TRUE(waitUntil([&] { return log.lines().size() == 3; }));
    polls(2);
    stop();
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"device state: booted (depthai firmware, RAM)",
                                                     "device off the bus (re-enumerating)",
                                                     "device state: booted (depthai firmware, RAM)"}));
}

TEST_F(Watcher, DescribesTheFirstListedCameraOnly) {
    lirra::sim::loadScenario(scenario({camera("FIRST", "unbooted"), camera("SECOND", "bootloader")}));
    start();
    polls(3);
    stop();
    EXPECT_EQ(log.texts(), std::vector<std::string>{"device state: ROM bootloader, awaiting firmware"});
}

TEST_F(Watcher, FailedPollLogsNothingAndIsComparedWithTheLastLoggedLine) {
    lirra::sim::loadScenario(scenario({camera("W1", "bootloader")}));
    start();
    ASSERT_TRUE(waitUntil([&] { return log.lines().size() == 1; }));
    lirra::sim::failEnumerations(2, "Couldn't retrieve all connected devices");
    polls(4);
    stop();
    EXPECT_EQ(log.texts(), std::vector<std::string>{"device state: bootloader"});
}

TEST_F(Watcher, StoppedAtOnceItPollsAtMostOnce) {
    lirra::sim::loadScenario(scenario({camera("W1", "bootloader")}));
    const int before = lirra::sim::enumerationCount();
    start();
    stop();
    EXPECT_LE(lirra::sim::enumerationCount(), before + 1);
    EXPECT_LE(log.lines().size(), 1u);
}

TEST_F(Watcher, StopDuringTheSleepEndsWithoutAnotherPoll) {
    lirra::sim::loadScenario(scenario({camera("W1", "bootloader")}));
    start();
    ASSERT_TRUE(waitUntil([&] { return log.lines().size() == 1; }));
    // Stopped while it pauses after a poll (or polls): it wakes at once, and
    // at most the poll already under way completes.
    const int atStop = lirra::sim::enumerationCount();
    stop();
    EXPECT_LE(lirra::sim::enumerationCount(), atStop + 1);
}

// The open only asks the watcher to stop once the device is constructed and
// joins it later: a poll under way then (here a slow one) ends on the
// watcher's thread and logs nothing, although its line would be new.
TEST_F(Watcher, AskedToStopDuringAPollItLogsNothingMore) {
    lirra::sim::loadScenario(scenario({camera("W1", "bootloader")}, 1.0, R"("enumerationMs":100)"));
    start();
    watcher_->requestStop();
    const std::size_t atRequest = log.lines().size();
    stop();
    EXPECT_EQ(log.lines().size(), atRequest);
    EXPECT_LE(atRequest, 1u);
}

}  // namespace

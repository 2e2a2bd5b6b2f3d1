// The warm reopen on the real depthai-core (LIRRA_KEEP_WARM_MS, set for this
// program by its test registration, read when the library loads): a close
// stops the emulated camera's sensor and keeps the connection, a reopen
// with the same options restarts it on that connection without a boot, and
// when the time runs out the library's keeper closes the connection (the
// camera's reset reaches it).
#include "LirraBridge.h"
#include "RealStackSupport.hpp"
#include "SessionSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace lirra::test::real;
using lirra::test::BootLogCollector;
using lirra::test::FrameCounter;
using lirra::test::waitUntil;

TEST(RealStackWarm, AReopenRestartsTheSensorOnTheKeptConnection) {
    ASSERT_NE(std::getenv("LIRRA_KEEP_WARM_MS"), nullptr) << "registered with LIRRA_KEEP_WARM_MS set";
    EmulatedScenario bus(oneCamera("unbooted"));
    const auto options = quarterFrames();
    FrameCounter first;
    LirraDeviceHandle* h = lirra_open(kMxId, &options, &FrameCounter::onFrame, &first);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    ASSERT_TRUE(waitUntil([&] { return first.frames >= 3; }));
    lirra_close(h);
    first.afterClose = true;
    const int reenumerated = bus.cameras().reenumerations();

    BootLogCollector log;
    FrameCounter second;
    h = lirra_open(kMxId, &options, &FrameCounter::onFrame, &second);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    EXPECT_EQ(log.countStartingWith("reopening the warm camera " + std::string(kMxId)), 1u);
    EXPECT_EQ(log.countStartingWith("target: "), 0u) << "no boot";
    EXPECT_TRUE(log.contains("XLink handshake ok \xC2\xB7 SuperSpeed (5 Gbps)"));
    EXPECT_TRUE(log.contains("sensor: IMX378 \xC2\xB7 streams open: video (NV12), control"));
    ASSERT_TRUE(waitUntil([&] { return second.frames >= 3; }));
    EXPECT_EQ(bus.cameras().reenumerations(), reenumerated) << "the camera never left the bus";
    EXPECT_FALSE(first.calledAfterClose);
    lirra_close(h);

    // The keeper's close resets the camera once the time has run out.
    EXPECT_TRUE(waitUntil([&] { return bus.cameras().reenumerations() > reenumerated; }, std::chrono::seconds(60)));
    EXPECT_TRUE(waitUntil([&] { return bus.cameras().states().front() == lirra::usbemu::CameraState::RomBoot; }));
}

}  // namespace

// White-box tests of the device-state table and the lookup by id, on the
// simulated camera bus.
#include "BridgeState.hpp"
#include "DeviceDiscovery.hpp"
#include "LirraBridge.h"
#include "Session.hpp"
#include "SimFixture.hpp"

#include <lirra/sim/Simulator.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using lirra::test::camera;
using lirra::test::scenario;
using lirra::test::waitUntil;

// ---------------------------------------------------------------- states

// The handshake line names the link speed as the device reports it; only
// the high-speed value is "High Speed".
TEST(HandshakeLine, SpeedTextForEveryUsbSpeed) {
    struct Row {
        dai::UsbSpeed speed;
        const char* text;
    };
    const Row rows[] = {
        {dai::UsbSpeed::UNKNOWN, "unknown USB speed"}, {dai::UsbSpeed::LOW, "Low Speed (1.5 Mbps)"},
        {dai::UsbSpeed::FULL, "Full Speed (12 Mbps)"}, {dai::UsbSpeed::HIGH, "High Speed (480 Mbps)"},
        {dai::UsbSpeed::SUPER, "SuperSpeed (5 Gbps)"}, {dai::UsbSpeed::SUPER_PLUS, "SuperSpeed+ (10 Gbps)"}};
    for (const auto& r : rows) EXPECT_STREQ(lirra::usbSpeedText(static_cast<std::int32_t>(r.speed)), r.text);
    EXPECT_STREQ(lirra::usbSpeedText(6), "SuperSpeed+ (10 Gbps)");  // anything faster
    EXPECT_STREQ(lirra::usbSpeedText(-1), "unknown USB speed");
}

TEST(DeviceStates, NamesAndCodesComeFromOneTable) {
    struct Row {
        int xlink;
        const char* name;
        int code;
    };
    const Row rows[] = {
        {1, "booted (depthai firmware, RAM)", LIRRA_DEVICE_BOOTED},
        {2, "ROM bootloader, awaiting firmware", LIRRA_DEVICE_UNBOOTED},
        {3, "bootloader", LIRRA_DEVICE_BOOTLOADER},
        {4, "flash-booted (stock Lirra UVC firmware)", LIRRA_DEVICE_FLASH_BOOTED},
        {0, "unknown", LIRRA_DEVICE_UNKNOWN},
        {5, "unknown", LIRRA_DEVICE_UNKNOWN},
        {-1, "unknown", LIRRA_DEVICE_UNKNOWN},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.xlink);
        const auto state = static_cast<XLinkDeviceState_t>(r.xlink);
        EXPECT_STREQ(lirra::deviceStateName(state), r.name);
        const auto* info = lirra::deviceStateInfo(state);
        EXPECT_EQ(info ? info->listingCode : LIRRA_DEVICE_UNKNOWN, r.code);
    }
}

// ---------------------------------------------------------------- lookup

TEST(Lookup, EmptyIdReturnsAtOnceWithoutEnumerating) {
    lirra::sim::loadScenario(scenario({camera("L1", "bootloader")}));
    dai::DeviceInfo found;
    const int before = lirra::sim::enumerationCount();
    EXPECT_FALSE(lirra::findDeviceInState(X_LINK_BOOTLOADER, "", found, 5.0));
    EXPECT_EQ(lirra::sim::enumerationCount(), before);
}

TEST(Lookup, TimeoutBelowOneMillisecondNeverEnumerates) {
    lirra::sim::loadScenario(scenario({camera("L1", "bootloader")}));
    dai::DeviceInfo found;
    found.name = "untouched";
    const int before = lirra::sim::enumerationCount();
    EXPECT_FALSE(lirra::findDeviceInState(X_LINK_BOOTLOADER, "L1", found, 0.0005));
    EXPECT_EQ(lirra::sim::enumerationCount(), before);
    EXPECT_EQ(found.name, "untouched");
}

TEST(Lookup, MatchesStateAndExactIdAndCopiesTheWholeRecord) {
    lirra::sim::loadScenario(scenario({camera("L1", "unbooted"), camera("L2", "bootloader")}));
    dai::DeviceInfo found;
    EXPECT_TRUE(lirra::findDeviceInState(X_LINK_BOOTLOADER, "L2", found, 1.0));
    EXPECT_EQ(found.getMxId(), "L2");
    EXPECT_EQ(found.state, X_LINK_BOOTLOADER);
    EXPECT_EQ(found.platform, X_LINK_MYRIAD_X);
    EXPECT_FALSE(found.name.empty());

    dai::DeviceInfo other;
    other.name = "untouched";
    EXPECT_FALSE(lirra::findDeviceInState(X_LINK_BOOTLOADER, "l2", other, 0.1));  // letter case counts
    EXPECT_FALSE(lirra::findDeviceInState(X_LINK_BOOTLOADER, "L1", other, 0.1));  // right id, other state
    EXPECT_FALSE(lirra::findDeviceInState(X_LINK_BOOTLOADER, "L", other, 0.1));   // prefix
    EXPECT_EQ(other.name, "untouched");
}

// The camera-mode lookup of lirra_open: a camera listed with the id in
// another state ends it after that one enumeration (the search by id takes
// the camera), where waiting would change nothing; a camera not listed at
// all is waited for as before.
TEST(Lookup, ACameraListedInAnotherStateEndsTheLookupAtOnce) {
    const struct {
        const char* state;
        lirra::LookupResult result;
    } rows[] = {
        {"flash-booted", lirra::LookupResult::ListedInAnotherState},
        {"unbooted", lirra::LookupResult::ListedInAnotherState},
        {"bootloader", lirra::LookupResult::ListedInAnotherState},
        {"booted", lirra::LookupResult::Found},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        lirra::sim::loadScenario(scenario({camera("S1", row.state)}));
        const int before = lirra::sim::enumerationCount();
        dai::DeviceInfo found;
        EXPECT_EQ(lirra::lookUpDevice(X_LINK_BOOTED, "S1", found, 10.0, true), row.result);
        EXPECT_EQ(lirra::sim::enumerationCount() - before, 1);
    }
    // Another id's camera does not end it: the lookup waits out its time.
    lirra::sim::loadScenario(scenario({camera("S1", "flash-booted")}));
    dai::DeviceInfo found;
    const int before = lirra::sim::enumerationCount();
    EXPECT_EQ(lirra::lookUpDevice(X_LINK_BOOTED, "S2", found, 0.05, true), lirra::LookupResult::NotFound);
    EXPECT_GE(lirra::sim::enumerationCount() - before, 2);
}

TEST(Lookup, FindsACameraThatArrivesWhileItPolls) {
    lirra::sim::loadScenario(scenario({}));
    auto result = std::async(std::launch::async, [] {
        dai::DeviceInfo found;
        return lirra::findDeviceInState(X_LINK_BOOTLOADER, "LATE", found, 10.0);
    });
    ASSERT_TRUE(waitUntil([] { return lirra::sim::enumerationCount() >= 3; }));
    lirra::sim::plug(camera("LATE", "bootloader"));
    const int atPlug = lirra::sim::enumerationCount();
    EXPECT_TRUE(result.get());
    // Found by the next poll or the one after, not by a later one.
    EXPECT_LE(lirra::sim::enumerationCount(), atPlug + 2);
}

TEST(ReturnAfterClose, OnlyACameraClosedMomentsAgoIsWaitedFor) {
    lirra::sim::loadScenario(scenario({camera("RC1", "bootloader")}));
    // Never closed here: no wait, no enumeration.
    int before = lirra::sim::enumerationCount();
    EXPECT_FALSE(lirra::waitForReturnAfterClose("RC1"));
    EXPECT_EQ(lirra::sim::enumerationCount(), before);

    // Closed moments ago and back on the bus: found by the first poll, and
    // waited for once only.
    lirra::noteCameraClosed("RC1");
    EXPECT_TRUE(lirra::waitForReturnAfterClose("RC1"));
    before = lirra::sim::enumerationCount();
    EXPECT_FALSE(lirra::waitForReturnAfterClose("RC1"));
    EXPECT_EQ(lirra::sim::enumerationCount(), before);

    // Still off the bus: polled until it is back.
    lirra::noteCameraClosed("RC2");
    auto result = std::async(std::launch::async, [] { return lirra::waitForReturnAfterClose("RC2"); });
    ASSERT_TRUE(waitUntil([&] { return lirra::sim::enumerationCount() >= before + 2; }));
    lirra::sim::plug(camera("RC2", "unbooted"));
    EXPECT_TRUE(result.get());
}

TEST(Lookup, EnumerationErrorsReachTheCaller) {
    lirra::sim::loadScenario(scenario({camera("L1", "bootloader")}));
    lirra::sim::failEnumerations(1, "Couldn't retrieve all connected devices");
    dai::DeviceInfo found;
    EXPECT_THROW(lirra::findDeviceInState(X_LINK_BOOTLOADER, "L1", found, 1.0), std::runtime_error);
}

}  // namespace

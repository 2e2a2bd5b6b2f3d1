// White-box tests of the lookup, the boot watcher and the pipeline
// definition, on the simulated camera bus.
#include "BootWatcher.hpp"
#include "BridgeState.hpp"
#include "DeviceDiscovery.hpp"
#include "LirraBridge.h"
#include "PipelineDefinition.hpp"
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

using lirra::test::BootLogCollector;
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
    const Row rows[] = {{dai::UsbSpeed::UNKNOWN, "unknown USB speed"},
                        {dai::UsbSpeed::LOW, "Low Speed (1.5 Mbps)"},
                        {dai::UsbSpeed::FULL, "Full Speed (12 Mbps)"},
                        {dai::UsbSpeed::HIGH, "High Speed (480 Mbps)"},
                        {dai::UsbSpeed::SUPER, "SuperSpeed (5 Gbps)"},
                        {dai::UsbSpeed::SUPER_PLUS, "SuperSpeed+ (10 Gbps)"}};
    // usbSpeedText takes the plain integer, which lets the two checks below pass values the enum
    // does not define.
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
    // Rows 1 to 4 are the known states. 0 and 5 lie just outside them on either side and -1 covers
    // a negative value, so an index into the table without a range check would show up here.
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
        // The two functions treat an unlisted state differently: deviceStateName returns the text
        // "unknown", while deviceStateInfo returns null. A caller has to turn that null into
        // LIRRA_DEVICE_UNKNOWN itself, as the next check does.
        const auto* info = lirra::deviceStateInfo(state);
        EXPECT_EQ(info ? info->listingCode : LIRRA_DEVICE_UNKNOWN, r.code);
    }
}

// ---------------------------------------------------------------- lookup

TEST(Lookup, EmptyIdReturnsAtOnceWithoutEnumerating) {
    // A camera is on the bus and the timeout is a generous 5 s, so the unchanged count shows that
    // the lookup gave up before looking at the bus.
    lirra::sim::loadScenario(scenario({camera("L1", "bootloader")}));
    dai::DeviceInfo found;
    const int before = lirra::sim::enumerationCount();
    EXPECT_FALSE(lirra::findDeviceInState(X_LINK_BOOTLOADER, "", found, 5.0));
    EXPECT_EQ(lirra::sim::enumerationCount(), before);
}

TEST(Lookup, TimeoutBelowOneMillisecondNeverEnumerates) {
    lirra::sim::loadScenario(scenario({camera("L1", "bootloader")}));
    dai::DeviceInfo found;
    // A marker that shows whether a failed lookup writes to its output record.
    found.name = "untouched";
    const int before = lirra::sim::enumerationCount();
    // 0.0005 s is half a millisecond. The camera is present in the wanted state, so even a single
    // enumeration would have found it.
    EXPECT_FALSE(lirra::findDeviceInState(X_LINK_BOOTLOADER, "L1", found, 0.0005));
    EXPECT_EQ(lirra::sim::enumerationCount(), before);
    EXPECT_EQ(found.name, "untouched");
}

TEST(Lookup, MatchesStateAndExactIdAndCopiesTheWholeRecord) {
    // L1 is in the wrong state on purpose: the lookup for L2 has to pass over it, and the later
    // lookup for L1 has the right id but must still fail.
    lirra::sim::loadScenario(scenario({camera("L1", "unbooted"), camera("L2", "bootloader")}));
    dai::DeviceInfo found;
    EXPECT_TRUE(lirra::findDeviceInState(X_LINK_BOOTLOADER, "L2", found, 1.0));
    EXPECT_EQ(found.getMxId(), "L2");
    EXPECT_EQ(found.state, X_LINK_BOOTLOADER);
    EXPECT_EQ(found.platform, X_LINK_MYRIAD_X);
    EXPECT_FALSE(found.name.empty());

    // A second record, because found already holds L2 and could not show that the failing lookups
    // leave their output alone.
    dai::DeviceInfo other;
    other.name = "untouched";
    EXPECT_FALSE(lirra::findDeviceInState(X_LINK_BOOTLOADER, "l2", other, 0.1));   // letter case counts
    EXPECT_FALSE(lirra::findDeviceInState(X_LINK_BOOTLOADER, "L1", other, 0.1));   // right id, other state
    EXPECT_FALSE(lirra::findDeviceInState(X_LINK_BOOTLOADER, "L", other, 0.1));    // prefix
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
    // The 10 s timeout is never used up: a count that grows by exactly one proves that the answer
    // came from the first enumeration, whether it was Found or ListedInAnotherState.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        lirra::sim::loadScenario(scenario({camera("S1", row.state)}));
        const int before = lirra::sim::enumerationCount();
        dai::DeviceInfo found;
        // The last argument asks for the early end when the id is listed in a state other than the
        // wanted one.
        EXPECT_EQ(lirra::lookUpDevice(X_LINK_BOOTED, "S1", found, 10.0, true), row.result);
        EXPECT_EQ(lirra::sim::enumerationCount() - before, 1);
    }
    // Another id's camera does not end it: the lookup waits out its time.
    lirra::sim::loadScenario(scenario({camera("S1", "flash-booted")}));
    dai::DeviceInfo found;
    const int before = lirra::sim::enumerationCount();
    // The 0.05 s limit keeps the test short but leaves room for two or more enumerations, which
    // tells waiting apart from giving up after the first one.
    EXPECT_EQ(lirra::lookUpDevice(X_LINK_BOOTED, "S2", found, 0.05, true), lirra::LookupResult::NotFound);
    EXPECT_GE(lirra::sim::enumerationCount() - before, 2);
}

TEST(Lookup, FindsACameraThatArrivesWhileItPolls) {
    lirra::sim::loadScenario(scenario({}));
    // The lookup blocks while it polls, so it runs on its own thread and this one is free to plug
    // the camera in. If the ASSERT below fails, the future's destructor still waits for the
    // lookup, which its 10 s timeout bounds.
    auto result = std::async(std::launch::async, [] {
        dai::DeviceInfo found;
        return lirra::findDeviceInState(X_LINK_BOOTLOADER, "LATE", found, 10.0);
    });
    // The camera is held back until the count reaches three, so that it arrives in the middle of
    // polling and is not there from the start.
    ASSERT_TRUE(waitUntil([] { return lirra::sim::enumerationCount() >= 3; }));
    lirra::sim::plug(camera("LATE", "bootloader"));
    // Read after the plug. An enumeration that was already under way may have missed the camera,
    // which is why the limit below allows two more and not one.
    const int atPlug = lirra::sim::enumerationCount();
    EXPECT_TRUE(result.get());
    // Found by the next poll or the one after, not by a later one.
    EXPECT_LE(lirra::sim::enumerationCount(), atPlug + 2);
}

TEST(ReturnAfterClose, OnlyACameraClosedMomentsAgoIsWaitedFor) {
    lirra::sim::loadScenario(scenario({camera("RC1", "bootloader")}));
    // Never closed here: no wait, no enumeration.
    int before = lirra::sim::enumerationCount();
    // RC1 is on the bus and the result is still false: the function tells whether a recently
    // closed camera came back, not whether a camera is present.
    EXPECT_FALSE(lirra::waitForReturnAfterClose("RC1"));
    EXPECT_EQ(lirra::sim::enumerationCount(), before);

    // Closed moments ago and back on the bus: found by the first poll, and
    // waited for once only.
    lirra::noteCameraClosed("RC1");
    // A successful wait uses up the note left by noteCameraClosed. The second call therefore finds
    // nothing to wait for and leaves the enumeration count alone, although RC1 is still listed.
    EXPECT_TRUE(lirra::waitForReturnAfterClose("RC1"));
    before = lirra::sim::enumerationCount();
    EXPECT_FALSE(lirra::waitForReturnAfterClose("RC1"));
    EXPECT_EQ(lirra::sim::enumerationCount(), before);

    // Still off the bus: polled until it is back.
    lirra::noteCameraClosed("RC2");
    // RC2 is not in the scenario, so this call has to keep polling and needs a thread of its own.
    auto result = std::async(std::launch::async, [] { return lirra::waitForReturnAfterClose("RC2"); });
    // before still holds the count from the RC1 part, as the call after it did not enumerate. Two
    // more polls show that RC2 is being waited for before it is plugged in.
    ASSERT_TRUE(waitUntil([&] { return lirra::sim::enumerationCount() >= before + 2; }));
    // RC2 comes back unbooted, whereas RC1 was found in the bootloader: the wait accepts either
    // state as a return.
    lirra::sim::plug(camera("RC2", "unbooted"));
    EXPECT_TRUE(result.get());
}

TEST(Lookup, EnumerationErrorsReachTheCaller) {
    lirra::sim::loadScenario(scenario({camera("L1", "bootloader")}));
    // Just one enumeration fails. With a timeout of 1 s a retry could still find L1, so the throw
    // below shows that the lookup passes the error on instead of polling again.
    lirra::sim::failEnumerations(1, "Couldn't retrieve all connected devices");
    dai::DeviceInfo found;
    EXPECT_THROW(lirra::findDeviceInState(X_LINK_BOOTLOADER, "L1", found, 1.0), std::runtime_error);
}

// ---------------------------------------------------------------- watcher

class Watcher : public ::testing::Test {
protected:
    // The flag must be set before the thread starts, because runBootWatcher ends without polling
    // when it finds the flag clear. The thread keeps the address of running_, so the fixture has
    // to outlive it.
    void start() {
        running_.store(true);
        thread_ = std::thread(lirra::runBootWatcher, &running_);
    }
    // Clears the flag and waits for the thread to end, after which the log can be read without
    // lines still arriving. The joinable check allows a second call, which TearDown makes after a
    // test that has stopped the watcher itself.
    void stop() {
        running_.store(false, std::memory_order_release);
        if (thread_.joinable()) thread_.join();
    }
    // Runs after a failed ASSERT too. Without the join, the destructor of a std::thread that is
    // still joinable would call std::terminate and end the whole test program.
    void TearDown() override { stop(); }
    // Waits until the watcher has polled at least n more times.
    void polls(int n) {
        // The target is relative to the present count, so the helper can be used several times in
        // one test. A failed ASSERT here leaves this helper but not the test that called it.
        const int target = lirra::sim::enumerationCount() + n;
        ASSERT_TRUE(waitUntil([&] { return lirra::sim::enumerationCount() >= target; }));
    }
    std::atomic<bool> running_{false};
    std::thread thread_;
    BootLogCollector log;
};

TEST_F(Watcher, NoCameraForTheWholeRunLogsOneLine) {
    lirra::sim::loadScenario(scenario({}));
    start();
    // Four polls see the same empty bus, so a watcher that logged per poll and not per change
    // would leave several lines.
    polls(4);
    stop();
    // Read after stop() has joined the thread, so the list is final when it is compared.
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
    // Each bus change waits for the line of the one before. Without these waits, the unplug and
    // the plug could both fall between two polls and the watcher would never see the camera gone.
    ASSERT_TRUE(waitUntil([&] { return log.lines().size() == 1; }));
    lirra::sim::unplug("W1");
    ASSERT_TRUE(waitUntil([&] { return log.lines().size() == 2; }));
    lirra::sim::plug(camera("W1", "booted"));
    ASSERT_TRUE(waitUntil([&] { return log.lines().size() == 3; }));
    // Two further polls give an unwanted fourth line the chance to appear before the lists are
    // compared.
    polls(2);
    stop();
    // The booted line appears twice: a line is compared with the one logged just before it, not
    // with all earlier ones.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"device state: booted (depthai firmware, RAM)",
                                                     "device off the bus (re-enumerating)",
                                                     "device state: booted (depthai firmware, RAM)"}));
}

TEST_F(Watcher, DescribesTheFirstListedCameraOnly) {
    // The order in the scenario matters: FIRST is the camera described, and a line about a
    // bootloader would mean that SECOND had been picked.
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
    // Armed after the first line is logged, so there is a line to compare with. Four polls outlast
    // the two failures, and the bootloader is seen again afterwards. Had a failed poll counted as
    // a change, the same line would be logged a second time.
    lirra::sim::failEnumerations(2, "Couldn't retrieve all connected devices");
    polls(4);
    stop();
    EXPECT_EQ(log.texts(), std::vector<std::string>{"device state: bootloader"});
}

TEST_F(Watcher, FlagAlreadyClearEndsWithoutPolling) {
    lirra::sim::loadScenario(scenario({camera("W1", "bootloader")}));
    const int before = lirra::sim::enumerationCount();
    // The thread is started by hand because start() would set the flag. Joining without a stop()
    // shows that the watcher returns by itself.
    running_.store(false);
    thread_ = std::thread(lirra::runBootWatcher, &running_);
    thread_.join();
    EXPECT_EQ(lirra::sim::enumerationCount(), before);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Watcher, StopDuringTheSleepEndsWithoutAnotherPoll) {
    lirra::sim::loadScenario(scenario({camera("W1", "bootloader")}));
    start();
    ASSERT_TRUE(waitUntil([&] { return log.lines().size() == 1; }));
    // The flag is cleared while the thread sleeps after a poll; at most the
    // poll already under way completes.
    const int atStop = lirra::sim::enumerationCount();
    // The count is read before the flag is cleared, and a poll may begin between the two. The
    // check therefore allows one more enumeration and not zero.
    stop();
    EXPECT_LE(lirra::sim::enumerationCount(), atStop + 1);
}

// ---------------------------------------------------------------- pipeline

TEST(PipelineSettings, FrameRateIsClampedToOneAndFortyTwo) {
    // The pairs sit on and around both limits: 0 and -5 rise to 1, 41 and 42 pass unchanged, 60
    // and 1000 drop to 42. An out-of-range request is adjusted, not refused.
    const std::pair<int, float> cases[] = {{0, 1.f}, {-5, 1.f}, {1, 1.f}, {30, 30.f}, {41, 41.f},
                                           {42, 42.f}, {60, 42.f}, {1000, 42.f}};
    for (const auto& [fps, expected] : cases) EXPECT_EQ(lirra::pipelineFrameRate(fps), expected) << fps;
}

TEST(PipelineSettings, OrientationTable) {
    using O = dai::CameraImageOrientation;
    // Codes 1 to 3 each select an orientation. 0 is the normal one, and values outside the table,
    // here 4 and -1, fall back to it.
    const std::pair<int, O> cases[] = {{0, O::NORMAL}, {4, O::NORMAL}, {-1, O::NORMAL},
                                       {1, O::ROTATE_180_DEG}, {2, O::HORIZONTAL_MIRROR}, {3, O::VERTICAL_FLIP}};
    for (const auto& [code, expected] : cases) EXPECT_EQ(lirra::pipelineOrientation(code), expected) << code;
}

TEST(PipelineSettings, IspScaleOnlyWhenEnabledAndBothAtLeastOne) {
    struct Case {
        int num, den;
        unsigned char skip;
        bool enabled;
    };
    // A zero in either place turns scaling off even when the skip flag is clear, so a denominator
    // of 0 does not reach the camera settings.
    const Case cases[] = {{1, 2, 0, true}, {1, 2, 1, false}, {1, 0, 0, false}, {0, 2, 0, false},
                          {3, 2, 0, true},  // no further check: upscaling is passed on
                          {1, 2, 2, true},  // only the lowest bit of the flag is read
                          {1, 2, 3, false}};
    for (const auto& c : cases) {
        lirra_open_options o{};
        o.isp_scale_numerator = c.num;
        o.isp_scale_denominator = c.den;
        // The byte is copied in raw because assigning 2 or 3 to a bool would turn both into 1. In
        // binary 2 is 10 and 3 is 11, so the lowest bit leaves scaling on for 2 and off for 3.
        std::memcpy(&o.skip_isp_scale, &c.skip, 1);
        EXPECT_EQ(lirra::ispScaleEnabled(o), c.enabled) << c.num << "/" << c.den << " skip " << int(c.skip);
    }
}

TEST(PipelineSettings, GraphTextCutsNamesAfterTheLastDoubleColon) {
    // The bytes C2 B7 are the UTF-8 form of the middle dot that separates the names.
    EXPECT_EQ(lirra::pipelineGraphText({"ColorCamera", "XLinkOut", "XLinkIn"}),
              "ColorCamera \xC2\xB7 XLinkOut \xC2\xB7 XLinkIn");
    // The cut is made at the last double colon, so "dai::node::ColorCamera" becomes "ColorCamera".
    // A name without one stays whole, and "ends::" below leaves nothing after its separator.
    EXPECT_EQ(lirra::pipelineGraphText({"dai::node::ColorCamera", "a::b"}), "ColorCamera \xC2\xB7 b");
    EXPECT_EQ(lirra::pipelineGraphText({"X", "ends::"}), "X \xC2\xB7 ");
    EXPECT_EQ(lirra::pipelineGraphText({}), "");
}

TEST(PipelineGraph, SettingsReadBackFromTheBuiltGraph) {
    // An empty bus is enough: the graph is built and read back without a camera being opened.
    lirra::sim::loadScenario(scenario({}));
    using O = dai::CameraImageOrientation;
    struct Case {
        int fps, num, den;
        bool skip;
        int orientation;
        float expectedFps;
        int expectedNum, expectedDen;
        O expectedOrientation;
        int width, height;
    };
    // The sizes follow from the 3840 x 2160 sensor mode: 1/2 gives 1920 x 1080, 1/3 gives 1280 x
    // 720 and 2/3 gives 2560 x 1440. Rows two to four turn scaling off through the flag, a zero
    // denominator and a zero numerator; the ratio then reads back as 0/0 and the output keeps the
    // full size.
    const Case cases[] = {
        {30, 1, 2, false, 0, 30.f, 1, 2, O::NORMAL, 1920, 1080},
        {0, 1, 2, true, 1, 1.f, 0, 0, O::ROTATE_180_DEG, 3840, 2160},
        {60, 1, 0, false, 2, 42.f, 0, 0, O::HORIZONTAL_MIRROR, 3840, 2160},
        {42, 0, 2, false, 3, 42.f, 0, 0, O::VERTICAL_FLIP, 3840, 2160},
        {-3, 1, 3, false, -1, 1.f, 1, 3, O::NORMAL, 1280, 720},
        {1000, 2, 3, false, 4, 42.f, 2, 3, O::NORMAL, 2560, 1440},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps, " + std::to_string(c.num) + "/" + std::to_string(c.den));
        lirra_open_options o{};
        o.fps = c.fps;
        o.isp_scale_numerator = c.num;
        o.isp_scale_denominator = c.den;
        o.skip_isp_scale = c.skip;
        o.orientation = c.orientation;
        // buildPipeline applies the clamping, orientation and scaling rules tested singly above.
        // Reading the finished graph shows that their results really end up in the camera node.
        const auto built = lirra::buildPipeline(o);
        const auto s = lirra::sim::describePipeline(built.pipeline);
        // An ASSERT, since the settings compared below mean nothing without a camera node.
        ASSERT_TRUE(s.hasCamera);
        EXPECT_EQ(s.boardSocket, static_cast<int>(dai::CameraBoardSocket::CAM_A));
        EXPECT_EQ(s.resolution, static_cast<int>(dai::ColorCameraProperties::SensorResolution::THE_4_K));
        EXPECT_FALSE(s.interleaved);
        EXPECT_EQ(s.fps, c.expectedFps);
        EXPECT_EQ(s.ispNumerator, c.expectedNum);
        EXPECT_EQ(s.ispDenominator, c.expectedDen);
        EXPECT_EQ(s.orientation, static_cast<int>(c.expectedOrientation));
        EXPECT_EQ(s.outputWidth, c.width);
        EXPECT_EQ(s.outputHeight, c.height);
        EXPECT_EQ(s.videoStream, "video");
        // With a queue of one that does not block, a newer frame takes the place of the waiting
        // one when the reader is slow. A blocking or longer queue would hold up the camera or add
        // delay.
        EXPECT_FALSE(s.videoInputBlocking);
        EXPECT_EQ(s.videoInputQueueSize, 1);
        EXPECT_EQ(s.controlStream, "control");
    }
}

class PipelineLog : public ::testing::Test {
protected:
    // Drops a firmware size remembered from an earlier build. Otherwise the firmware line could
    // depend on which tests ran before, and the failing fetch further down could go unnoticed.
    void SetUp() override { lirra::forgetFirmwareSizeForTesting(); }
    BootLogCollector log;
};

TEST_F(PipelineLog, LinesWithoutTuningBlob) {
    lirra::sim::loadScenario(scenario({}));
    lirra_open_options o{};
    auto built = lirra::buildPipeline(o);
    const auto texts = log.texts();
    // The count is asserted first because texts[0] and texts[1] are read next. The order is fixed
    // as well: firmware line, then graph line.
    ASSERT_EQ(texts.size(), 2u);
    // rfind with position 0 can match at the very start only, which makes it a test for a prefix.
    EXPECT_EQ(texts[0].rfind("firmware image: ", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find(" MB (embedded in app, uploaded to VPU RAM \xE2\x80\x94 flash is never touched)"),
              std::string::npos);
    EXPECT_EQ(texts[1].rfind("pipeline graph: ", 0), 0u);
    for (const char* node : {"ColorCamera", "XLinkOut", "XLinkIn"}) EXPECT_NE(texts[1].find(node), std::string::npos);
    // B7 is the second byte of the separator, so counting it counts separators: three nodes give
    // two.
    EXPECT_EQ(std::count(texts[1].begin(), texts[1].end(), '\xB7'), 2);
    EXPECT_EQ(built.camera->getResolutionWidth(), 3840);
    EXPECT_EQ(built.camera->getResolutionHeight(), 2160);
}

TEST_F(PipelineLog, AcceptedAndRejectedTuningBlobs) {
    lirra::sim::loadScenario(scenario({}));
    const std::string blob = ::testing::TempDir() + "/tuning.bin";
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before buildPipeline looks at it.
    std::ofstream(blob) << "tuning";
    lirra_open_options o{};
    // The options hold a bare pointer, so the string has to stay alive and unchanged until
    // buildPipeline has returned.
    o.tuning_blob_path = blob.c_str();
    lirra::buildPipeline(o);
    EXPECT_TRUE(log.contains("camera tuning blob: " + blob));

    const std::string missing = ::testing::TempDir() + "/missing.bin";
    o.tuning_blob_path = missing.c_str();
    // A blob that cannot be loaded does not stop the build: the reason goes into the log in
    // parentheses and the pipeline is made with the defaults.
    lirra::buildPipeline(o);
    EXPECT_TRUE(log.contains("tuning blob ignored (Cannot load asset, file at path " + missing +
                             " doesn't exist.) \xE2\x80\x94 using defaults"));
    // The log covers both builds. A count of one shows that the rejected blob did not get the line
    // for an accepted one as well.
    EXPECT_EQ(log.countStartingWith("camera tuning blob: "), 1u);

    o.tuning_blob_path = "";
    const size_t before = log.lines().size();
    lirra::buildPipeline(o);
    EXPECT_EQ(log.lines().size(), before + 2);  // firmware and graph only
}

// A blob past the size limit (a sparse file: nothing is written) and a path
// that is not a plain file are refused before depthai-core reads them.
TEST_F(PipelineLog, OversizedOrSpecialTuningBlobsAreRefusedUnread) {
    lirra::sim::loadScenario(scenario({}));
    const std::string limit = ::testing::TempDir() + "/limit.bin";
    const std::string huge = ::testing::TempDir() + "/huge.bin";
    // The file has to exist before resize_file can extend it, so it is created and closed first.
    // Extending sets the length without writing that much data.
    const auto sparseFile = [](const std::string& path, std::uintmax_t size) {
        std::ofstream(path).close();
        std::filesystem::resize_file(path, size);
    };
    // Exactly at the limit, and accepted below: the bound is inclusive.
    sparseFile(limit, lirra::kMaxTuningBlobBytes);
    // Shifting 1 by 30 gives 1073741824, the byte count that the expected message quotes.
    sparseFile(huge, std::uintmax_t{1} << 30);
    lirra_open_options o{};

    o.tuning_blob_path = limit.c_str();
    lirra::buildPipeline(o);
    EXPECT_TRUE(log.contains("camera tuning blob: " + limit));

    o.tuning_blob_path = huge.c_str();
    lirra::buildPipeline(o);
    EXPECT_TRUE(log.contains("tuning blob ignored (1073741824 bytes, more than the 16 MiB a tuning blob can be: " +
                             huge + ") \xE2\x80\x94 using defaults"));

    // This path exists but is a directory, so it gets its own reason in the log rather than the
    // one about size.
    const std::string directory = ::testing::TempDir();
    o.tuning_blob_path = directory.c_str();
    lirra::buildPipeline(o);
    EXPECT_TRUE(log.contains("tuning blob ignored (not a regular file: " + directory + ") \xE2\x80\x94 using defaults"));
    // One accepted line after three builds: the file at the limit got it, the huge file and the
    // directory did not.
    EXPECT_EQ(log.countStartingWith("camera tuning blob: "), 1u);
    std::filesystem::remove(limit);
    std::filesystem::remove(huge);
}

TEST_F(PipelineLog, FailingFirmwareFetchOrSerialisationDropsOnlyThatLine) {
    // depthai-core cannot read the firmware it was pointed at.
    lirra::sim::loadScenario(scenario({}));
    // The variable belongs to the whole process, so it is removed straight after the build. Left
    // in place, it would also break the firmware line of the second build and of later tests.
    setenv("DEPTHAI_DEVICE_BINARY", "/nonexistent/firmware.mvcmd", 1);
    lirra_open_options o{};
    lirra::buildPipeline(o);
    unsetenv("DEPTHAI_DEVICE_BINARY");
    // The graph line still appears, so a failed firmware fetch does not cut short the rest of the
    // build.
    EXPECT_EQ(log.countStartingWith("firmware image: "), 0u);
    EXPECT_EQ(log.countStartingWith("pipeline graph: "), 1u);

    // Now the other half fails. The log is not cleared between the builds, so the counts add up:
    // the firmware line goes from 0 to 1, while the graph line stays at the 1 from the first
    // build. The firmware line also shows that the earlier failed fetch was not remembered.
    lirra::sim::loadScenario(scenario({}, 0.01, R"("pipelineSerializationFails":true)"));
    lirra::buildPipeline(o);
    EXPECT_EQ(log.countStartingWith("firmware image: "), 1u);
    EXPECT_EQ(log.countStartingWith("pipeline graph: "), 1u);
    EXPECT_STREQ(lirra_last_error(), "");
}

TEST_F(PipelineLog, BuildWithoutBundledFirmwareLogsTheHeaderOnlyImage) {
    // depthai-core without bundled firmware hands out the preboot header; the
    // failure comes later, when a camera is booted with it.
    lirra::sim::loadScenario(scenario({}, 0.01, R"("embeddedFirmwareMissing":true)"));
    lirra_open_options o{};
    lirra::buildPipeline(o);
    // The header alone is so small that its size is printed as 0.0 MB. The line is still logged,
    // unlike after a failed fetch.
    EXPECT_EQ(log.countStartingWith("firmware image: 0.0 MB "), 1u);
    EXPECT_STREQ(lirra_last_error(), "");
}

TEST_F(PipelineLog, TuningLineCountsFromThePreviousBaseAndFirmwareLineFromTheNewOne) {
    // Static, so that the clock lambda can read it without a capture. It is atomic because the log
    // may ask for the time from another thread.
    static std::atomic<std::int64_t> now{0};
    lirra::setBootLogClockForTesting([] { return now.load(); });
    lirra::sim::loadScenario(scenario({}));
    const std::string blob = ::testing::TempDir() + "/tuning2.bin";
    std::ofstream(blob) << "tuning";
    lirra_open_options o{};
    o.tuning_blob_path = blob.c_str();
    now = 1'000'000'000;
    // Sets the base to 1 s on the fake clock, which counts in nanoseconds.
    lirra::resetBootLogTimeBase();  // as a previous open did
    // Five seconds after that base. The clock then stands still, so a change in the printed time
    // can come only from a new base.
    now = 6'000'000'000;
    lirra::buildPipeline(o);
    // The real clock is put back before the first ASSERT, since a failure there would otherwise
    // leave later tests with the frozen one.
    lirra::setBootLogClockForTesting(nullptr);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    // 6 s minus the old base of 1 s gives 5.00, so the tuning line is written before buildPipeline
    // resets the base. The firmware line comes after the reset and reads 0.00, although the clock
    // has not moved.
    EXPECT_EQ(lines[0], "[ 5.00s] camera tuning blob: " + blob);
    EXPECT_EQ(lines[1].rfind("[ 0.00s] firmware image: ", 0), 0u) << lines[1];
}

}  // namespace

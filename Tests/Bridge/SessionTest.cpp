// Sessions end to end through the exported functions: the open sequence
// and its refusals, frames and telemetry, controls and regions reaching the
// camera, and teardown. Runs under umockdev's preload so the stock-firmware
// probe sees the simulated cameras through the real libusb.
#include "LirraBridge.h"
#include "OpenFailureRows.hpp"
#include "SimFixture.hpp"

#include <lirra/sim/Simulator.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using lirra::sim::ControlCommand;
using lirra::sim::ControlMessage;
using lirra::test::BootLogCollector;
using lirra::test::camera;
using lirra::test::FrameCounter;
using lirra::test::nothingLeftBehind;
using lirra::test::RefusalRow;
using lirra::test::scenario;
using lirra::test::smallFrames;
using lirra::test::waitUntil;

// Position of each text in the log, in order; -1 when absent.
std::vector<long> positions(const std::vector<std::string>& texts, const std::vector<std::string>& wanted) {
    std::vector<long> out;
    for (const auto& w : wanted) {
        auto it = std::find(texts.begin(), texts.end(), w);
        out.push_back(it == texts.end() ? -1 : it - texts.begin());
    }
    return out;
}

TEST(OpenSequence, WalksAStockCameraFromCameraModeIntoRamFirmware) {
    lirra::sim::loadScenario(scenario({camera("1844301011B546F500", "camera-mode")}));
    BootLogCollector log;
    FrameCounter counter;
    const auto options = smallFrames();
    LirraDeviceHandle* h = lirra_open("1844301011B546F500", &options, &FrameCounter::onFrame, &counter);
    ASSERT_NE(h, nullptr) << lirra_last_error();

    const auto texts = log.texts();
    const auto pos = positions(
        texts, {"first-generation R5 in camera mode - walking it to the ROM bootloader",
                "bootloader reached - requesting USB ROM boot", "ROM bootloader reached - handing off to depthai",
                "target: legacy R5 - booting firmware into VPU RAM", "XLink handshake ok \xC2\xB7 SuperSpeed (5 Gbps)",
                "sensor: IMX378 \xC2\xB7 streams open: video (NV12), control"});
    for (size_t i = 0; i < pos.size(); ++i) {
        ASSERT_GE(pos[i], 0) << "missing line " << i;
        if (i) {
            EXPECT_GT(pos[i], pos[i - 1]);
        }
    }
    // The boot watcher may or may not have polled during a short boot (a
    // starved machine may not run its thread at all before the open ends;
    // BootWatcherTest covers its lines). What is promised is that it is
    // silent once lirra_open has returned.
    const size_t watcherLines = log.countStartingWith("device state: ");
    EXPECT_EQ(log.countStartingWith("target: mxid "), 0u);

    ASSERT_TRUE(waitUntil([&] { return counter.frames >= 5; }));
    EXPECT_EQ(log.countStartingWith("device state: "), watcherLines);
    EXPECT_EQ(log.countStartingWith("first frame: 480x270 NV12 \xC2\xB7 "), 1u);
    char name[32];
    int speed = 0, width = 0, height = 0;
    ASSERT_EQ(lirra_get_info(h, name, sizeof name, &speed, &width, &height), 1);
    EXPECT_STREQ(name, "IMX378");
    EXPECT_EQ(speed, 4);  // dai::UsbSpeed::SUPER, raw
    EXPECT_EQ(width, 480);
    EXPECT_EQ(height, 270);
    char cut[4];
    lirra_get_info(h, cut, sizeof cut, nullptr, nullptr, nullptr);
    EXPECT_STREQ(cut, "IMX");

    ASSERT_TRUE(waitUntil([&] {
        lirra_telemetry t{};
        lirra_get_telemetry(h, &t);
        return t.frame_rate > 0;
    }));
    lirra_telemetry t{};
    ASSERT_EQ(lirra_get_telemetry(h, &t), 1);
    EXPECT_GT(t.latency_ms, 0.0);
    // The simulated camera's automatic modes hold at what its fixed scene
    // needs; the telemetry is the frames' own metadata.
    EXPECT_EQ(t.exposure_us, 20000);
    EXPECT_EQ(t.iso, 400);
    EXPECT_EQ(t.color_temperature_k, 5000);

    lirra_close(h);
    EXPECT_TRUE(nothingLeftBehind());
    EXPECT_TRUE(lirra::sim::waitForState("1844301011B546F500", "camera-mode", std::chrono::seconds(10)));
}

TEST(OpenSequence, CamerasInOtherStatesAreOpenedBySearchingTheirId) {
    for (const char* state : {"flash-booted", "bootloader", "unbooted"}) {
        SCOPED_TRACE(state);
        lirra::sim::loadScenario(scenario({camera("OTHER1", state)}));
        BootLogCollector log;
        const auto options = smallFrames();
        LirraDeviceHandle* h = lirra_open("OTHER1", &options, nullptr, nullptr);
        ASSERT_NE(h, nullptr) << lirra_last_error();
        EXPECT_TRUE(log.contains("target: mxid OTHER1 \xC2\xB7 resetting VPU, uploading firmware over XLink"));
        EXPECT_EQ(log.countStartingWith("first-generation"), 0u);
        // With no frame callback, frames are still consumed for telemetry.
        ASSERT_TRUE(waitUntil([&] {
            int w = 0;
            lirra_get_info(h, nullptr, 0, nullptr, &w, nullptr);
            return w == 480;
        }));
        lirra_close(h);
        EXPECT_TRUE(nothingLeftBehind());
    }
}

// Without an id the library takes the first camera that can be opened, in
// listing order, as if its id had been given: a camera in camera mode is
// walked (depthai-core would skip it as booted), a booted camera of other
// firmware is passed over, and only an empty bus is left to depthai-core.
TEST(OpenSequence, WithoutAnIdTheFirstOpenableCameraIsOpenedAsByItsId) {
    const std::string stock = "18443010C0B546F500";
    for (const char* id : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(id == nullptr ? "null" : "empty");
        lirra::sim::loadScenario(scenario(
            {camera("1944301031E5F61300", "booted"), camera(stock, "camera-mode"), camera("ANY1", "unbooted")}));
        BootLogCollector log;
        FrameCounter counter;
        const auto options = smallFrames();
        LirraDeviceHandle* h = lirra_open(id, &options, &FrameCounter::onFrame, &counter);
        ASSERT_NE(h, nullptr) << lirra_last_error();
        const auto pos =
            positions(log.texts(), {"camera " + stock + " chosen: the first listed that can be opened",
                                    "first-generation R5 in camera mode - walking it to the ROM bootloader",
                                    "target: legacy R5 - booting firmware into VPU RAM"});
        for (size_t i = 0; i < pos.size(); ++i) {
            ASSERT_GE(pos[i], 0) << "missing line " << i;
            if (i) {
                EXPECT_GT(pos[i], pos[i - 1]);
            }
        }
        ASSERT_TRUE(waitUntil([&] { return counter.frames >= 3; }));
        EXPECT_EQ(lirra::sim::cameraState("ANY1"), std::optional<std::string>("unbooted"));
        lirra_close(h);
        EXPECT_TRUE(nothingLeftBehind());
    }

    // Listed, but none can be opened: the library says so itself.
    lirra::sim::loadScenario(scenario({camera("1944301031E5F61300", "booted")}));
    const auto options = smallFrames();
    EXPECT_EQ(lirra_open(nullptr, &options, nullptr, nullptr), nullptr);
    EXPECT_STREQ(lirra_last_error(), "no openable camera among the 1 listed");

    // Nothing listed: depthai-core chooses, and finds nothing; no camera is
    // named in the log.
    lirra::sim::loadScenario(scenario({}));
    BootLogCollector log;
    EXPECT_EQ(lirra_open(nullptr, &options, nullptr, nullptr), nullptr);
    EXPECT_EQ(log.countStartingWith("camera "), 0u);
    EXPECT_EQ(log.countStartingWith("target: "), 0u);
    EXPECT_TRUE(nothingLeftBehind());
}

TEST(OpenSequence, SpeedTextsAndAnEmptySensorName) {
    struct Row {
        const char* speed;
        const char* text;
        int raw;
    };
    const Row rows[] = {{"high", "High Speed (480 Mbps)", 3},
                        {"super", "SuperSpeed (5 Gbps)", 4},
                        {"super-plus", "SuperSpeed+ (10 Gbps)", 5}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.speed);
        lirra::sim::loadScenario(scenario({R"({"mxid":"SP1","name":"1.9","state":"unbooted","sensor":"","usbSpeed":")" +
                                           std::string(r.speed) + R"("})"}));
        BootLogCollector log;
        const auto options = smallFrames();
        LirraDeviceHandle* h = lirra_open("SP1", &options, nullptr, nullptr);
        ASSERT_NE(h, nullptr) << lirra_last_error();
        EXPECT_TRUE(log.contains(std::string("XLink handshake ok \xC2\xB7 ") + r.text));
        EXPECT_TRUE(log.contains("sensor:  \xC2\xB7 streams open: video (NV12), control"));
        char name[8] = "zzz";
        int speed = -1, width = -1;
        lirra_get_info(h, name, sizeof name, &speed, &width, nullptr);
        EXPECT_STREQ(name, "");
        EXPECT_EQ(speed, r.raw);
        lirra_close(h);
    }
    EXPECT_TRUE(nothingLeftBehind());
}

// A camera listed in an XLink state outside the library's table is listed
// as unknown and not openable, and an open of its id answers that no such device was found; an open without an
// id passes it over.
TEST(OpenSequence, ACameraInAnUnknownXLinkStateIsNotFound) {
    for (const int state : {0, 5, 7}) {
        SCOPED_TRACE(state);
        lirra::sim::loadScenario(scenario({camera("ODD1", "unbooted")}));
        lirra::sim::listInXLinkState("ODD1", state);
        lirra_device_entry entry{};
        ASSERT_EQ(lirra_list_devices(&entry, 1), 1);
        EXPECT_EQ(entry.state, LIRRA_DEVICE_UNKNOWN);
        EXPECT_FALSE(entry.openable);

        BootLogCollector log;
        const auto options = smallFrames();
        EXPECT_EQ(lirra_open("ODD1", &options, nullptr, nullptr), nullptr);
        EXPECT_STREQ(lirra_last_error(), "device not found: ODD1");
        EXPECT_EQ(log.countStartingWith("target: "), 0u);
        EXPECT_EQ(lirra_open(nullptr, &options, nullptr, nullptr), nullptr);
        EXPECT_STREQ(lirra_last_error(), "no openable camera among the 1 listed");
        EXPECT_EQ(lirra::sim::cameraState("ODD1"), std::optional<std::string>("unbooted"));
        EXPECT_TRUE(nothingLeftBehind());
    }
}

// The camera's ISP only scales down; an open asking it to scale up fails at
// pipeline start with the camera's text, and the camera is left as it was.
TEST(OpenSequence, AnIspScaleTheCameraCannotDoFailsTheOpen) {
    lirra::sim::loadScenario(scenario({camera("ISP1", "unbooted")}));
    auto options = smallFrames();
    options.isp_scale_numerator = 4;
    options.isp_scale_denominator = 1;
    EXPECT_EQ(lirra_open("ISP1", &options, nullptr, nullptr), nullptr);
    EXPECT_EQ(std::string(lirra_last_error()).rfind("ColorCamera: ISP scale 4/1 is not supported", 0), 0u)
        << lirra_last_error();
    EXPECT_TRUE(nothingLeftBehind());
    EXPECT_TRUE(lirra::sim::waitForState("ISP1", "unbooted", std::chrono::seconds(10)));
}

class Refusals : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(Refusals, LeaveNothingBehindAndSayWhy) {
    const RefusalRow& row = GetParam();
    lirra::sim::loadScenario(scenario({row.cameraJson}, 0.01, row.scenarioTop));
    BootLogCollector log;
    const auto options = smallFrames();
    // A row without a text records none: the last error stays as an earlier
    // test in this process may have left it.
    const std::string before = lirra_last_error();
    LirraDeviceHandle* h = lirra_open(row.openId.c_str(), &options, nullptr, nullptr);
    EXPECT_EQ(h != nullptr, row.opens);
    EXPECT_EQ(std::string(lirra_last_error()), row.lastError.empty() ? before : row.lastError);
    if (!row.logLine.empty()) {
        EXPECT_TRUE(log.contains(row.logLine)) << row.logLine;
    }
    lirra_close(h);
    EXPECT_TRUE(nothingLeftBehind());
}

INSTANTIATE_TEST_SUITE_P(OpenSequence, Refusals, ::testing::ValuesIn(lirra::test::openFailureRows()),
                         [](const ::testing::TestParamInfo<RefusalRow>& info) {
                             std::string name;
                             for (char c : std::string(info.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// ------------------------------------------------------------- controls

class StreamingSession : public ::testing::Test {
protected:
    void SetUp() override {
        lirra::sim::loadScenario(scenario({camera(kCam, "unbooted")}));
        const auto options = smallFrames();
        handle = lirra_open(kCam, &options, &FrameCounter::onFrame, &counter);
        ASSERT_NE(handle, nullptr) << lirra_last_error();
    }
    void TearDown() override {
        lirra_close(handle);
        EXPECT_TRUE(nothingLeftBehind());
    }
    std::vector<ControlMessage> journal() const { return lirra::sim::controlJournal(kCam); }
    // Waits for the journal to grow to n messages.
    bool journalReaches(size_t n) const {
        return waitUntil([&] { return journal().size() >= n; });
    }
    static lirra_controls base() {
        lirra_controls c{};
        c.auto_exposure = true;
        c.af_mode = 3;
        c.awb_mode = 1;
        return c;
    }
    static constexpr const char* kCam = "CTRLCAM1";
    FrameCounter counter;
    LirraDeviceHandle* handle = nullptr;
};

TEST_F(StreamingSession, NothingIsSentBeforeTheFirstRecord) {
    ASSERT_TRUE(waitUntil([&] { return counter.frames >= 10; }));
    EXPECT_TRUE(journal().empty());
}

TEST_F(StreamingSession, FirstRecordInFullThenOnlyChangedGroups) {
    lirra_controls c = base();
    lirra_set_controls(handle, &c);
    ASSERT_TRUE(journalReaches(1));
    const ControlMessage first = {{"setAutoExposureEnable", {}},
                                  {"setAutoExposureCompensation", {0}},
                                  {"setAutoExposureLock", {0}},
                                  {"setAutoFocusMode", {3}},
                                  {"setAutoWhiteBalanceMode", {1}},
                                  {"setAutoWhiteBalanceLock", {0}},
                                  {"setAntiBandingMode", {0}},
                                  {"setSharpness", {0}},
                                  {"setLumaDenoise", {0}},
                                  {"setChromaDenoise", {0}},
                                  {"setBrightness", {0}},
                                  {"setContrast", {0}},
                                  {"setSaturation", {0}}};
    EXPECT_EQ(journal()[0], first);

    // The same record again sends nothing: the next message is the
    // brightness change alone.
    lirra_set_controls(handle, &c);
    c.brightness = 3;
    lirra_set_controls(handle, &c);
    ASSERT_TRUE(journalReaches(2));
    EXPECT_EQ(journal()[1], (ControlMessage{{"setBrightness", {3}}}));
    EXPECT_EQ(journal().size(), 2u);
}

TEST_F(StreamingSession, AStreamOfChangesIsPacedAndEndsWithTheLatestRecord) {
    lirra_controls c = base();
    lirra_set_controls(handle, &c);
    ASSERT_TRUE(journalReaches(1));
    lirra::sim::clearJournal(kCam);

    // 60 records about a millisecond apart, brightness only; the last is 7.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 60; ++i) {
        c.brightness = i % 21 - 10;
        lirra_set_controls(handle, &c);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const ControlMessage latest{{"setBrightness", {7}}};
    ASSERT_TRUE(waitUntil([&] {
        const auto j = journal();
        return !j.empty() && j.back() == latest;
    }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto messages = journal();
    // Never more than one message per 33 ms, each with the brightness alone.
    EXPECT_LE(messages.size(), static_cast<size_t>(elapsed / std::chrono::milliseconds(33)) + 1);
    for (const auto& m : messages) {
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].command, "setBrightness");
    }
}

TEST_F(StreamingSession, TelemetryFollowsManualSettings) {
    lirra_controls c = base();
    c.auto_exposure = false;
    c.exposure_us = 20000;
    c.iso = 800;
    c.manual_focus = true;
    c.lens_position = 130;
    c.manual_white_balance = true;
    c.white_balance_k = 5600;
    lirra_set_controls(handle, &c);
    ASSERT_TRUE(waitUntil([&] {
        lirra_telemetry t{};
        lirra_get_telemetry(handle, &t);
        return t.exposure_us == 20000 && t.iso == 800 && t.lens_position == 130 && t.color_temperature_k == 5600;
    })) << "telemetry did not follow the manual settings";
}

TEST_F(StreamingSession, RegionsOnTheFourKSensorAndTheWorkerDoesNotUndoThem) {
    lirra_controls c = base();
    c.af_lens_range = true;
    c.af_lens_min = 200;
    c.af_lens_max = 50;
    lirra_set_controls(handle, &c);
    ASSERT_TRUE(journalReaches(1));

    lirra_set_focus_region(handle, 0.25f, 0.5f, 0.5f, 0.25f);
    lirra_set_af_region(handle, 0.9f, 0.9f, 0.5f, 0.5f);
    lirra_set_exposure_region(handle, -0.1f, 1.2f, 0.f, 0.f);
    lirra_trigger_autofocus(handle);

    // The region commands' own messages, in order. A worker pass that was
    // under way while they ran may send one message of its own among them,
    // reconciling the camera with the records; it may set the region's
    // focus mode (1) again, never another one.
    const auto isRegionCommand = [](const ControlMessage& m) {
        return std::any_of(m.begin(), m.end(), [](const ControlCommand& c) {
            return c.command == "setAutoFocusRegion" || c.command == "setAutoExposureRegion" ||
                   c.command == "setAutoFocusTrigger";
        });
    };
    const auto regionMessages = [&] {
        std::vector<ControlMessage> out;
        const auto all = journal();
        std::copy_if(all.begin() + 1, all.end(), std::back_inserter(out), isRegionCommand);
        return out;
    };
    const auto expectNoOtherFocusMode = [](const std::vector<ControlMessage>& messages, std::size_t from) {
        for (std::size_t i = from; i < messages.size(); ++i) {
            for (const auto& command : messages[i]) {
                if (command.command == "setAutoFocusMode") {
                    EXPECT_EQ(command.args, std::vector<long long>{1}) << i;
                }
            }
        }
    };
    ASSERT_TRUE(waitUntil([&] { return regionMessages().size() >= 4; }));
    const auto r = regionMessages();
    EXPECT_EQ(r[0], (ControlMessage{{"setAutoFocusMode", {1}},
                                    {"setAutoFocusLensRange", {50, 200}},
                                    {"setAutoFocusRegion", {960, 1080, 1920, 540}},
                                    {"setAutoExposureRegion", {960, 1080, 1920, 540}},
                                    {"setAutoFocusTrigger", {}}}));
    EXPECT_EQ(r[1], (ControlMessage{{"setAutoFocusMode", {1}},
                                    {"setAutoFocusLensRange", {50, 200}},
                                    {"setAutoFocusRegion", {3456, 1944, 384, 216}},
                                    {"setAutoFocusTrigger", {}}}));
    EXPECT_EQ(r[2], (ControlMessage{{"setAutoExposureRegion", {0, 2159, 1, 1}}}));
    EXPECT_EQ(r[3], (ControlMessage{{"setAutoFocusTrigger", {}}}));

    // A record agreeing with the region's focus mode does not undo it: up to
    // the saturation change (the barrier), no message sets another focus
    // mode.
    c.af_mode = 1;
    c.saturation = 2;
    lirra_set_controls(handle, &c);
    const ControlCommand saturation{"setSaturation", {2}};
    const auto hasSaturation = [&](const ControlMessage& m) {
        return std::find(m.begin(), m.end(), saturation) != m.end();
    };
    ASSERT_TRUE(waitUntil([&] {
        const auto all = journal();
        return std::any_of(all.begin(), all.end(), hasSaturation);
    }));
    const auto afterSaturation = journal();
    expectNoOtherFocusMode(afterSaturation, 1);
    const ControlMessage& barrier = *std::find_if(afterSaturation.begin(), afterSaturation.end(), hasSaturation);
    EXPECT_TRUE(std::none_of(barrier.begin(), barrier.end(),
                             [](const ControlCommand& c) { return c.command == "setAutoFocusRegion"; }));

    // Continuous autofocus again replaces the region's mode.
    c.af_mode = 3;
    lirra_set_controls(handle, &c);
    const ControlMessage continuous{{"setAutoFocusMode", {3}}, {"setAutoFocusLensRange", {50, 200}}};
    ASSERT_TRUE(waitUntil([&] {
        const auto all = journal();
        return !all.empty() && all.back() == continuous;
    }));
}

// The focus-range switch is one byte; any non-zero value is "on", for the
// region commands as for the control worker.
TEST_F(StreamingSession, ARegionCommandReadsTheRangeSwitchAsTheWorkerDoes) {
    lirra_controls c = base();
    const unsigned char two = 2;
    std::memcpy(&c.af_lens_range, &two, 1);
    c.af_lens_min = 40;
    c.af_lens_max = 90;
    lirra_set_controls(handle, &c);
    ASSERT_TRUE(journalReaches(1));
    lirra_set_af_region(handle, 0.f, 0.f, 0.5f, 0.5f);
    ASSERT_TRUE(journalReaches(2));
    const auto j = journal();
    const ControlCommand range{"setAutoFocusLensRange", {40, 90}};
    EXPECT_NE(std::find(j[0].begin(), j[0].end(), range), j[0].end()) << "the worker reads it as on";
    EXPECT_NE(std::find(j[1].begin(), j[1].end(), range), j[1].end()) << "the region command reads it as on too";
}

// Region commands write the control records while the worker may be in the
// middle of a pass. Whatever the interleaving, once the host stops changing
// things the camera ends up with the host's last record.
TEST_F(StreamingSession, AfterRegionCommandsRaceTheWorkerTheCameraFollowsTheLastRecord) {
    lirra_controls c = base();
    c.manual_focus = true;
    for (int round = 0; round < 40; ++round) {
        c.lens_position = 100 + round % 2;
        lirra_set_controls(handle, &c);
        lirra_set_af_region(handle, 0.1f, 0.1f, 0.2f, 0.2f);
        lirra_set_controls(handle, &c);
    }
    c.lens_position = 77;
    lirra_set_controls(handle, &c);
    auto lastFocusCommand = [&] {
        ControlCommand last;
        for (const auto& message : journal())
            for (const auto& command : message)
                if (command.command == "setManualFocus" || command.command == "setAutoFocusMode") last = command;
        return last;
    };
    EXPECT_TRUE(waitUntil([&] {
        return lastFocusCommand() == ControlCommand{"setManualFocus", {77}};
    })) << lastFocusCommand();
}

// ------------------------------------------------------------- teardown

TEST(Teardown, CloseWhileFramesFlowStopsTheCallbackForGood) {
    lirra::sim::loadScenario(scenario({camera("TD1", "unbooted")}));
    FrameCounter counter;
    const auto options = smallFrames(42);
    LirraDeviceHandle* h = lirra_open("TD1", &options, &FrameCounter::onFrame, &counter);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    ASSERT_TRUE(waitUntil([&] { return counter.frames >= 3; }));
    lirra_close(h);
    counter.afterClose = true;
    const int delivered = counter.frames;
    EXPECT_TRUE(nothingLeftBehind());
    EXPECT_FALSE(counter.calledAfterClose);
    EXPECT_EQ(counter.frames, delivered);
}

TEST(Teardown, CloseWhileTheCameraSendsNothing) {
    // Frames take a minute to reach the host: the pump is waiting in the
    // queue when the session closes.
    lirra::sim::loadScenario(scenario({R"({"mxid":"TD5","name":"1.50","state":"unbooted","sensor":"IMX378",)"
                                       R"("usbSpeed":"super","latencyMs":60000})"}));
    FrameCounter counter;
    const auto options = smallFrames(1);
    LirraDeviceHandle* h = lirra_open("TD5", &options, &FrameCounter::onFrame, &counter);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    lirra_controls c{};
    lirra_set_controls(h, &c);
    ASSERT_TRUE(waitUntil([] { return lirra::sim::controlJournal("TD5").size() == 1; }));
    lirra_close(h);
    EXPECT_TRUE(nothingLeftBehind());
    EXPECT_EQ(counter.frames, 0);
}

// A camera whose sensor stops while its link stays up (the watchdog keeps it
// alive) sends no further packet. The close costs the two threads' passes
// and the device close, which closes the connection before the queues: it
// never waits for a frame. (Closing the "video" queue first would join its
// reader, which waits in the stream until the connection closes: for ever.)
TEST(Teardown, CloseOfAStalledCameraDoesNotWaitForAFrame) {
    lirra::sim::loadScenario(scenario({camera("TD7", "unbooted", R"("faults":{"stallsAfterFrames":3})")}));
    FrameCounter counter;
    const auto options = smallFrames(60);
    LirraDeviceHandle* h = lirra_open("TD7", &options, &FrameCounter::onFrame, &counter);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    // Frames may replace each other in the size-1 queue: wait for the
    // camera to have sent its three, and for the host to have seen one.
    ASSERT_TRUE(waitUntil([&] { return lirra::sim::framesProduced("TD7") >= 3 && counter.frames >= 1; }));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        lirra_close(h);
        closed = true;
    });
    const bool returned = waitUntil([&] { return closed.load(); });
    if (!returned) {
        // Unstick it for the report: the camera leaving ends every read.
        lirra::sim::unplug("TD7");
    }
    closer.join();
    EXPECT_TRUE(returned) << "lirra_close waited on the stalled camera";
    EXPECT_LE(counter.frames, 3);
    EXPECT_TRUE(nothingLeftBehind());
}

// The boot-log callback runs under the boot-log lock: the exports that would
// wait for that lock refuse from inside it instead of deadlocking.
struct ReentrantLogger {
    LirraDeviceHandle* other = nullptr;
    std::atomic<bool> tried{false};
    std::string openResult, closeError, loggerError;
    static void onLine(const char*, void* user) {
        auto* self = static_cast<ReentrantLogger*>(user);
        if (self->tried.exchange(true)) return;
        const auto options = smallFrames();
        LirraDeviceHandle* h = lirra_open("nobody", &options, nullptr, nullptr);
        self->openResult = h == nullptr ? lirra_last_error() : "opened";
        lirra_close(self->other);
        self->closeError = lirra_last_error();
        lirra_set_boot_logger(nullptr, nullptr);
        self->loggerError = lirra_last_error();
    }
};

TEST(BootLog, ExportsThatWouldDeadlockAreRefusedFromInsideTheCallback) {
    lirra::sim::loadScenario(scenario({camera("BL1", "unbooted"), camera("BL2", "unbooted")}));
    const auto options = smallFrames();
    ReentrantLogger logger;
    FrameCounter counter;
    logger.other = lirra_open("BL1", &options, &FrameCounter::onFrame, &counter);
    ASSERT_NE(logger.other, nullptr) << lirra_last_error();
    // Its "first frame" line is behind it: every line from here on comes
    // from the second open, on this thread.
    ASSERT_TRUE(waitUntil([&] { return counter.frames >= 1; }));
    lirra_set_boot_logger(&ReentrantLogger::onLine, &logger);
    LirraDeviceHandle* h = lirra_open("BL2", &options, nullptr, nullptr);  // logs its progress
    ASSERT_NE(h, nullptr) << lirra_last_error();
    ASSERT_TRUE(logger.tried);
    const std::string refused =
        "called from the boot-log callback: not done; the boot-log callback must not open or close sessions or "
        "change the boot logger";
    EXPECT_EQ(logger.openResult, refused);
    EXPECT_EQ(logger.closeError, refused);
    EXPECT_EQ(logger.loggerError, refused);
    lirra_set_boot_logger(nullptr, nullptr);
    lirra_close(h);
    lirra_close(logger.other);  // it was left open
    EXPECT_TRUE(nothingLeftBehind());
}

const std::string kVideoLinkLost =
    "Communication exception - possible device error/misconfiguration. Original message 'Couldn't read data from "
    "stream: 'video' (X_LINK_ERROR)'";

TEST(Teardown, LostCameraIsReportedAndStillCloses) {
    lirra::sim::loadScenario(scenario({camera("TD2", "unbooted", R"("faults":{"lostAfterFrames":15})")}));
    BootLogCollector log;
    FrameCounter counter;
    const auto options = smallFrames();
    LirraDeviceHandle* h = lirra_open("TD2", &options, &FrameCounter::onFrame, &counter);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    ASSERT_TRUE(waitUntil([&] {
        lirra_telemetry t{};
        lirra_get_telemetry(h, &t);
        return t.frame_rate > 0;
    }));
    // The pump ends on the failed read and says so; the stream does not
    // look frozen: the frame rate reads 0.
    ASSERT_TRUE(waitUntil([] { return std::string(lirra_last_error()) == "camera lost: " + kVideoLinkLost; }))
        << lirra_last_error();
    EXPECT_TRUE(waitUntil([&] { return log.contains("camera lost: " + kVideoLinkLost); }));
    lirra_telemetry t{};
    ASSERT_EQ(lirra_get_telemetry(h, &t), 1);
    EXPECT_EQ(t.frame_rate, 0.0);
    EXPECT_GT(t.latency_ms, 0.0);  // the rest stays as the last frame left it
    EXPECT_LE(counter.frames, 15);

    // Sends fail once the link is gone: the worker records it and ends.
    // Changing a setting until then makes every pass send something.
    lirra_controls c{};
    ASSERT_TRUE(waitUntil([&] {
        ++c.brightness;
        lirra_set_controls(h, &c);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::string(lirra_last_error()).rfind("Communication exception", 0) == 0;
    })) << lirra_last_error();
    lirra_close(h);
    EXPECT_TRUE(nothingLeftBehind());
    EXPECT_EQ(log.countStartingWith("camera lost: "), 1u);
}

TEST(Teardown, AClosedSessionIsNotReportedAsALostCamera) {
    lirra::sim::loadScenario(scenario({camera("TD5", "unbooted")}));
    BootLogCollector log;
    FrameCounter counter;
    const auto options = smallFrames();
    LirraDeviceHandle* h = lirra_open("TD5", &options, &FrameCounter::onFrame, &counter);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    ASSERT_TRUE(waitUntil([&] { return counter.frames >= 2; }));
    lirra_close(h);
    EXPECT_EQ(log.countStartingWith("camera lost"), 0u);
    EXPECT_EQ(std::string(lirra_last_error()).rfind("camera lost", 0), std::string::npos);
    EXPECT_TRUE(nothingLeftBehind());
}

// The library sets DEPTHAI_CRASHDUMP_TIMEOUT=0 when it is loaded, so closing
// a session whose camera was lost does not wait up to 10.5 s for a crash
// dump. Without the setting, the same close waits.
TEST(Teardown, LoadTimeSettingKeepsCloseFromWaitingForACrashDump) {
    ASSERT_STREQ(std::getenv("DEPTHAI_CRASHDUMP_TIMEOUT"), "0");
    struct Row {
        bool settingKept;
        int waits;
    };
    for (const Row r : {Row{true, 0}, Row{false, 1}}) {
        SCOPED_TRACE(r.settingKept ? "setting kept" : "setting dropped");
        if (!r.settingKept) unsetenv("DEPTHAI_CRASHDUMP_TIMEOUT");
        lirra::sim::loadScenario(scenario({camera("TD4", "unbooted", R"("faults":{"lostAfterFrames":15})")}));
        BootLogCollector log;
        const auto options = smallFrames();
        LirraDeviceHandle* h = lirra_open("TD4", &options, nullptr, nullptr);
        ASSERT_NE(h, nullptr) << lirra_last_error();
        ASSERT_TRUE(waitUntil([&] { return log.countStartingWith("camera lost: ") == 1; }));
        lirra_close(h);
        // The device close runs on a thread of the library: done once the
        // connection is gone.
        EXPECT_TRUE(nothingLeftBehind());
        EXPECT_EQ(lirra::sim::crashDumpWaits(), r.waits);
        setenv("DEPTHAI_CRASHDUMP_TIMEOUT", "0", 1);
    }
}

// A host that closes and reopens (a video application toggling the camera)
// meets the camera while it resets after the close: off the bus for about a
// second, longer than the lookup in camera mode. The open waits for it.
TEST(Reopen, RightAfterCloseTheCameraIsWalkedAgain) {
    const std::string id = "18443010AAB546F500";
    lirra::sim::loadScenario(scenario({camera(id, "camera-mode", R"("offBusMs":1000,"bootMs":100,"uploadMs":100)")},
                                      1.0, R"("enumerationMs":30)"));
    const auto options = smallFrames();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        BootLogCollector log;
        FrameCounter counter;
        LirraDeviceHandle* h = lirra_open(id.c_str(), &options, &FrameCounter::onFrame, &counter);
        ASSERT_NE(h, nullptr) << lirra_last_error();
        EXPECT_TRUE(log.contains("first-generation R5 in camera mode - walking it to the ROM bootloader"));
        ASSERT_TRUE(waitUntil([&] { return counter.frames >= 2; }));
        lirra_close(h);  // the camera now resets into camera mode
    }
    EXPECT_TRUE(nothingLeftBehind());

    // An id that is nowhere is not waited for.
    const int before = lirra::sim::enumerationCount();
    EXPECT_EQ(lirra_open("NOWHERE1", &options, nullptr, nullptr), nullptr);
    EXPECT_STREQ(lirra_last_error(), "device not found: NOWHERE1");
    // The lookup in camera mode (1 s at 40 ms a poll, each poll 30 ms) and the
    // watcher's polls: far fewer than a wait of several seconds would add.
    EXPECT_LT(lirra::sim::enumerationCount() - before, 60);
}

TEST(Teardown, FailingDeviceCloseIsRecordedAndTheSessionReleased) {
    struct Row {
        const char* faults;
        const char* text;
    };
    const Row rows[] = {{R"({"closeFails":"X_LINK_ERROR on close"})", "close failed: X_LINK_ERROR on close"},
                        {R"({"closeFails":true})", "close failed"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        lirra::sim::loadScenario(scenario({camera("TD3", "unbooted")}));
        const auto options = smallFrames();
        const int queuesBefore = lirra::sim::liveCounts().queues;
        LirraDeviceHandle* h = lirra_open("TD3", &options, nullptr, nullptr);
        ASSERT_NE(h, nullptr) << lirra_last_error();
        lirra::sim::setFaults("TD3", r.faults);
        lirra_close(h);
        // Recorded when the close, on a thread of the library, fails.
        EXPECT_TRUE(waitUntil([&] { return std::string(lirra_last_error()) == r.text; })) << lirra_last_error();
        // The session's threads are gone and the camera is released; the
        // abandoned connection object is never called again.
        EXPECT_TRUE(waitUntil([] {
            const auto c = lirra::sim::liveCounts();
            return c.threads == 0 && c.deviceConnections == 0;
        }));
        // Its queues stay with it for the life of the process.
        lirra::test::abandonedQueues() += lirra::sim::liveCounts().queues - queuesBefore;
    }
}

// The device close fails after lirra_close returned; a failure the host met
// meanwhile (an open of an absent id) stays the last error, and the close's
// failure still reaches the boot log with the camera's id.
TEST(Teardown, ALateCloseFailureLeavesANewerFailureInPlace) {
    const std::string id = "TD5";
    lirra::sim::loadScenario(scenario({camera(id, "unbooted")}));
    const auto options = smallFrames();
    const int queuesBefore = lirra::sim::liveCounts().queues;
    LirraDeviceHandle* h = lirra_open(id.c_str(), &options, nullptr, nullptr);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    lirra::sim::setFaults(id, R"({"closeFails":"X_LINK_ERROR on close"})");
    BootLogCollector log;
    lirra::sim::holdDeviceCloses(true);
    lirra_close(h);
    EXPECT_EQ(lirra_open("ABSENT1", &options, nullptr, nullptr), nullptr);
    EXPECT_STREQ(lirra_last_error(), "device not found: ABSENT1");
    lirra::sim::holdDeviceCloses(false);
    EXPECT_TRUE(waitUntil([&] { return log.contains("camera " + id + ": close failed: X_LINK_ERROR on close"); }));
    EXPECT_TRUE(waitUntil([] { return lirra::sim::liveCounts().deviceConnections == 0; }));
    EXPECT_STREQ(lirra_last_error(), "device not found: ABSENT1");
    lirra::test::abandonedQueues() += lirra::sim::liveCounts().queues - queuesBefore;
}

// A host that closes the session from inside its own frame callback: the
// close is refused with a text, frames keep coming, and the session closes
// normally from another thread.
struct ClosingFromCallback {
    std::atomic<LirraDeviceHandle*> handle{nullptr};
    std::atomic<int> frames{0};
    std::atomic<bool> tried{false};
    std::string error;  // written once by the callback before `tried`
    static void onFrame(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t, int64_t, void* user,
                        double) {
        auto* self = static_cast<ClosingFromCallback*>(user);
        ++self->frames;
        LirraDeviceHandle* h = self->handle.load();
        if (h == nullptr || self->tried.load()) return;
        lirra_close(h);
        self->error = lirra_last_error();
        self->tried.store(true);
    }
};

TEST(Teardown, CloseFromTheFrameCallbackIsRefusedAndTheSessionStaysUsable) {
    lirra::sim::loadScenario(scenario({camera("TD4", "unbooted")}));
    ClosingFromCallback host;
    const auto options = smallFrames(42);
    LirraDeviceHandle* h = lirra_open("TD4", &options, &ClosingFromCallback::onFrame, &host);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    host.handle.store(h);
    ASSERT_TRUE(waitUntil([&] { return host.tried.load(); }));
    EXPECT_EQ(host.error,
              "lirra_close called from the session's own frame callback: not closed; close the session from another "
              "thread");
    const int seen = host.frames;
    EXPECT_TRUE(waitUntil([&] { return host.frames >= seen + 3; }));
    lirra_telemetry tel{};
    EXPECT_EQ(lirra_get_telemetry(h, &tel), 1);
    EXPECT_EQ(lirra_get_info(h, nullptr, 0, nullptr, nullptr, nullptr), 1);
    lirra_close(h);
    EXPECT_TRUE(nothingLeftBehind());
}

TEST(Teardown, SeveralSessionsAndEveryExportFromSeveralThreads) {
    lirra::sim::loadScenario(scenario({camera("MS1", "unbooted"), camera("MS2", "bootloader")}));
    FrameCounter a, b;
    const auto options = smallFrames();
    LirraDeviceHandle* ha = lirra_open("MS1", &options, &FrameCounter::onFrame, &a);
    ASSERT_NE(ha, nullptr) << lirra_last_error();
    LirraDeviceHandle* hb = lirra_open("MS2", &options, &FrameCounter::onFrame, &b);
    ASSERT_NE(hb, nullptr) << lirra_last_error();

    std::atomic<bool> stop{false};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&, t] {
            LirraDeviceHandle* h = t % 2 ? ha : hb;
            lirra_controls c{};
            int i = 0;
            while (!stop) {
                c.brightness = i % 21 - 10;
                lirra_set_controls(h, &c);
                lirra_telemetry tel{};
                lirra_get_telemetry(h, &tel);
                char name[16];
                lirra_get_info(h, name, sizeof name, nullptr, nullptr, nullptr);
                lirra_set_exposure_region(h, 0.1f, 0.1f, 0.2f, 0.2f);
                if (i % 8 == 0) lirra_set_focus_region(h, 0.3f, 0.3f, 0.1f, 0.1f);
                if (i % 16 == 0) lirra_trigger_autofocus(h);
                lirra_device_entry e[4];
                if (i % 32 == 0) lirra_list_devices(e, 4);
                (void)lirra_last_error();
                ++i;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ASSERT_TRUE(waitUntil([&] { return a.frames >= 10 && b.frames >= 10; }));
    stop = true;
    for (auto& th : hosts) th.join();
    lirra_close(ha);
    lirra_close(hb);
    EXPECT_TRUE(nothingLeftBehind());
}

}  // namespace

namespace {

// lirra_close hands the device close to a thread of the library: it returns
// while the device close is held, no frame callback runs after it, the
// camera is listed as not openable meanwhile, and an open of the same camera
// right after waits for the close (saying so in the boot log) and then walks
// the camera as usual. A close that throws is recorded when it fails.
TEST(DeferredClose, CloseReturnsFirstAndAReopenWaitsForTheDeviceClose) {
    const struct {
        const char* faults;  // nullptr: none
        const char* failure;
    } rows[] = {{nullptr, nullptr},
                {R"({"closeFails":"X_LINK_ERROR on close"})", "close failed: X_LINK_ERROR on close"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.failure != nullptr ? r.failure : "healthy close");
        const std::string id = "18443010DCB546F500";
        lirra::sim::loadScenario(scenario({camera(id, "camera-mode", R"("offBusMs":50,"bootMs":50,"uploadMs":50)")}));
        const auto options = smallFrames();
        const int queuesBefore = lirra::sim::liveCounts().queues;
        FrameCounter counter;
        LirraDeviceHandle* h = lirra_open(id.c_str(), &options, &FrameCounter::onFrame, &counter);
        ASSERT_NE(h, nullptr) << lirra_last_error();
        ASSERT_TRUE(waitUntil([&] { return counter.frames >= 2; }));
        if (r.faults != nullptr) lirra::sim::setFaults(id, r.faults);
        const int resetsBefore = lirra::sim::deviceResets(id);

        lirra::sim::holdDeviceCloses(true);
        lirra_close(h);  // returns with the device close held
        counter.afterClose = true;
        // The reset reached the camera; the close itself is still held.
        EXPECT_TRUE(waitUntil([&] { return lirra::sim::deviceResets(id) == resetsBefore + 1; }));
        EXPECT_TRUE(lirra::sim::waitForState(id, "camera-mode", std::chrono::seconds(10)));
        lirra_device_entry entries[4] = {};
        const int listed = lirra_list_devices(entries, 4);
        ASSERT_EQ(listed, 1) << lirra_last_error();
        EXPECT_STREQ(entries[0].mxid, id.c_str());
        EXPECT_FALSE(entries[0].openable);

        BootLogCollector log;
        std::atomic<bool> opened{false};
        LirraDeviceHandle* again = nullptr;
        std::thread opener([&] {
            again = lirra_open(id.c_str(), &options, nullptr, nullptr);
            opened = true;
        });
        EXPECT_TRUE(waitUntil([&] { return log.contains("waiting for the close of camera " + id + " to finish"); }));
        EXPECT_FALSE(opened);
        lirra::sim::holdDeviceCloses(false);
        opener.join();
        ASSERT_NE(again, nullptr) << lirra_last_error();
        EXPECT_EQ(log.countStartingWith("close of camera " + id + " finished after "), 1u);
        EXPECT_TRUE(log.contains("first-generation R5 in camera mode - walking it to the ROM bootloader"));
        if (r.failure != nullptr) {
            EXPECT_TRUE(log.contains("camera " + id + ": " + r.failure));
            EXPECT_STREQ(lirra_last_error(), r.failure);
        }
        EXPECT_FALSE(counter.calledAfterClose);
        if (r.faults != nullptr) lirra::sim::setFaults(id, "{}");
        lirra_close(again);
        // A connection whose close threw keeps its two queues ("video",
        // "control") for the life of the process; the second connection's
        // close runs on the library's thread and closes its queues last, so
        // the count is waited for, not read while that close may run.
        const int abandoned = r.faults != nullptr ? 2 : 0;
        EXPECT_TRUE(waitUntil([&] {
            const auto c = lirra::sim::liveCounts();
            return c.threads == 0 && c.deviceConnections == 0 && c.queues - queuesBefore == abandoned;
        }));
        lirra::test::abandonedQueues() += abandoned;
        EXPECT_TRUE(nothingLeftBehind());
    }
}

}  // namespace

// White-box tests of the pipeline definition and its boot-log lines, on
// the simulated camera bus.
#include "BridgeState.hpp"
#include "LirraBridge.h"
#include "PipelineDefinition.hpp"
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

// ---------------------------------------------------------------- pipeline

TEST(PipelineSettings, FrameRateIsClampedToOneAndFortyTwo) {
    // Both edges are covered: 1 and 42 pass unchanged, 0 rises to 1 and 60 drops to 42. Exact
    // float comparison works because these small whole numbers have exact float values.
    const std::pair<int, float> cases[] = {{0, 1.f},   {-5, 1.f},  {1, 1.f},   {30, 30.f},
                                           {41, 41.f}, {42, 42.f}, {60, 42.f}, {1000, 42.f}};
    for (const auto& [fps, expected] : cases) EXPECT_EQ(lirra::pipelineFrameRate(fps), expected) << fps;
}

TEST(PipelineSettings, OrientationTable) {
    using O = dai::CameraImageOrientation;
    // Codes 1 to 3 each have their own orientation. Codes outside the table, here 4 and -1, fall
    // back to NORMAL like 0 instead of failing.
    const std::pair<int, O> cases[] = {
        {0, O::NORMAL},       {4, O::NORMAL}, {-1, O::NORMAL}, {1, O::ROTATE_180_DEG}, {2, O::HORIZONTAL_MIRROR},
        {3, O::VERTICAL_FLIP}};
    for (const auto& [code, expected] : cases) EXPECT_EQ(lirra::pipelineOrientation(code), expected) << code;
}

TEST(PipelineSettings, IspScaleOnlyWhenEnabledAndBothAtLeastOne) {
    struct Case {
        int num, den;
        // A raw byte instead of a bool, so that the cases can hold 2 and 3.
        unsigned char skip;
        bool enabled;
    };
    const Case cases[] = {{1, 2, 0, true},  {1, 2, 1, false}, {1, 0, 0, false},
                          {0, 2, 0, false}, {3, 2, 0, true},  // no further check: upscaling is passed on
                          {1, 2, 2, true},                    // only the lowest bit of the flag is read
                          {1, 2, 3, false}};
    for (const auto& c : cases) {
        lirra_open_options o{};
        o.isp_scale_numerator = c.num;
        o.isp_scale_denominator = c.den;
        // Copying the byte keeps its bit pattern; converting 2 or 3 to bool would make both true.
        // With 2 the lowest bit is clear and scaling stays on, with 3 it is set and scaling is
        // off.
        std::memcpy(&o.skip_isp_scale, &c.skip, 1);
        EXPECT_EQ(lirra::ispScaleEnabled(o), c.enabled) << c.num << "/" << c.den << " skip " << int(c.skip);
    }
}

TEST(PipelineSettings, GraphTextCutsNamesAfterTheLastDoubleColon) {
    // Names without a double colon are kept whole. The escaped bytes are the UTF-8 middle dot that
    // joins them, with a space on each side.
    EXPECT_EQ(lirra::pipelineGraphText({"ColorCamera", "XLinkOut", "XLinkIn"}),
              "ColorCamera \xC2\xB7 XLinkOut \xC2\xB7 XLinkIn");
    EXPECT_EQ(lirra::pipelineGraphText({"dai::node::ColorCamera", "a::b"}), "ColorCamera \xC2\xB7 b");
    // Nothing follows the last double colon here, so the name becomes empty, but its separator is
    // still written and the text ends in a space.
    EXPECT_EQ(lirra::pipelineGraphText({"X", "ends::"}), "X \xC2\xB7 ");
    EXPECT_EQ(lirra::pipelineGraphText({}), "");
}

TEST(PipelineGraph, SettingsReadBackFromTheBuiltGraph) {
    // The bus is empty: building and describing the graph needs no camera.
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
    // Output size is the 3840x2160 sensor size times the fraction: 1/3 gives 1280x720 and 2/3
    // gives 2560x1440. When scaling is off, by the skip flag or by a zero in the fraction, the
    // graph reports 0/0 and full size. The second row has a usable 1/2 and is turned off by the
    // flag alone.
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
        const auto built = lirra::buildPipeline(o);
        const auto s = lirra::sim::describePipeline(built.pipeline);
        // The camera settings below mean nothing without a camera node, so the test stops here if
        // there is none.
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
        // With a non-blocking input and a queue of one, a slow link makes the waiting frame give
        // way to a newer one instead of holding up the camera.
        EXPECT_FALSE(s.videoInputBlocking);
        EXPECT_EQ(s.videoInputQueueSize, 1);
        EXPECT_EQ(s.controlStream, "control");
    }
}

class PipelineLog : public ::testing::Test {
protected:
    // The firmware size can outlast a test in the same process; dropping it makes each test's
    // firmware line depend on its own scenario.
    void SetUp() override { lirra::forgetFirmwareSizeForTesting(); }
    BootLogCollector log;
};

TEST_F(PipelineLog, LinesWithoutTuningBlob) {
    lirra::sim::loadScenario(scenario({}));
    lirra_open_options o{};
    auto built = lirra::buildPipeline(o);
    const auto texts = log.texts();
    // The zeroed options name no tuning blob, so only the firmware and graph lines appear, in that
    // order. ASSERT protects the indexing below.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].rfind("firmware image: ", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find(" MB (embedded in app, uploaded to VPU RAM \xE2\x80\x94 flash is never touched)"),
              std::string::npos);
    EXPECT_EQ(texts[1].rfind("pipeline graph: ", 0), 0u);
    for (const char* node : {"ColorCamera", "XLinkOut", "XLinkIn"}) EXPECT_NE(texts[1].find(node), std::string::npos);
    // B7 is the second byte of the UTF-8 middle dot, so counting it counts separators: three nodes
    // need two.
    EXPECT_EQ(std::count(texts[1].begin(), texts[1].end(), '\xB7'), 2);
    // Zeroed options carry the fraction 0/0, which leaves scaling off and the output at full 4K.
    EXPECT_EQ(built.camera->getResolutionWidth(), 3840);
    EXPECT_EQ(built.camera->getResolutionHeight(), 2160);
}

TEST_F(PipelineLog, AcceptedAndRejectedTuningBlobs) {
    lirra::sim::loadScenario(scenario({}));
    const std::string blob = ::testing::TempDir() + "/tuning.bin";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // build opens the file.
    std::ofstream(blob) << "tuning";
    lirra_open_options o{};
    // The options hold a bare pointer into the string, which therefore has to outlive the build.
    o.tuning_blob_path = blob.c_str();
    lirra::buildPipeline(o);
    EXPECT_TRUE(log.contains("camera tuning blob: " + blob));

    const std::string missing = ::testing::TempDir() + "/missing.bin";
    o.tuning_blob_path = missing.c_str();
    lirra::buildPipeline(o);
    // A blob that cannot be loaded does not end the build: the reason goes into the log line and
    // the defaults are used.
    EXPECT_TRUE(log.contains("tuning blob ignored (Cannot load asset, file at path " + missing +
                             " doesn't exist.) \xE2\x80\x94 using defaults"));
    // The collector keeps the lines of both builds, so a count still at one shows that the second
    // build did not also report its blob as accepted.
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
    // Creates an empty file, closes it, then extends its length, so the size check sees a big file
    // without any data being written.
    const auto sparseFile = [](const std::string& path, std::uintmax_t size) {
        std::ofstream(path).close();
        std::filesystem::resize_file(path, size);
    };
    // A file of exactly the limit must still be accepted; the bound is inclusive.
    sparseFile(limit, lirra::kMaxTuningBlobBytes);
    // 1 shifted left by 30 is 1073741824, the byte count expected in the refusal text below.
    sparseFile(huge, std::uintmax_t{1} << 30);
    lirra_open_options o{};

    o.tuning_blob_path = limit.c_str();
    lirra::buildPipeline(o);
    EXPECT_TRUE(log.contains("camera tuning blob: " + limit));

    o.tuning_blob_path = huge.c_str();
    lirra::buildPipeline(o);
    EXPECT_TRUE(log.contains("tuning blob ignored (1073741824 bytes, more than the 16 MiB a tuning blob can be: " +
                             huge + ") \xE2\x80\x94 using defaults"));

    const std::string directory = ::testing::TempDir();
    // The directory exists, so this refusal comes from the file type and not from a missing path.
    o.tuning_blob_path = directory.c_str();
    lirra::buildPipeline(o);
    EXPECT_TRUE(
        log.contains("tuning blob ignored (not a regular file: " + directory + ") \xE2\x80\x94 using defaults"));
    // Three builds ran, and only the one at the limit may have logged an accepted blob.
    EXPECT_EQ(log.countStartingWith("camera tuning blob: "), 1u);
    std::filesystem::remove(limit);
    std::filesystem::remove(huge);
}

TEST_F(PipelineLog, FailingFirmwareFetchOrSerialisationDropsOnlyThatLine) {
    // depthai-core cannot read the firmware it was pointed at.
    lirra::sim::loadScenario(scenario({}));
    // The setting is process-wide, so it is removed right after this build; left in place it would
    // also spoil the firmware fetch of the next one.
    setenv("DEPTHAI_DEVICE_BINARY", "/nonexistent/firmware.mvcmd", 1);
    lirra_open_options o{};
    lirra::buildPipeline(o);
    unsetenv("DEPTHAI_DEVICE_BINARY");
    EXPECT_EQ(log.countStartingWith("firmware image: "), 0u);
    EXPECT_EQ(log.countStartingWith("pipeline graph: "), 1u);

    lirra::sim::loadScenario(scenario({}, 0.01, R"("pipelineSerializationFails":true)"));
    lirra::buildPipeline(o);
    // Counts cover both builds. The firmware line went from 0 to 1, so the earlier failed fetch
    // was not remembered; the graph count stayed at 1, so the second build dropped only that line.
    EXPECT_EQ(log.countStartingWith("firmware image: "), 1u);
    EXPECT_EQ(log.countStartingWith("pipeline graph: "), 1u);
    // Losing a log line is not an open failure, so neither case leaves a last-error text.
    EXPECT_STREQ(lirra_last_error(), "");
}

TEST_F(PipelineLog, BuildWithoutBundledFirmwareLogsTheHeaderOnlyImage) {
    // depthai-core without bundled firmware hands out the preboot header; the
    // failure comes later, when a camera is booted with it.
    lirra::sim::loadScenario(scenario({}, 0.01, R"("embeddedFirmwareMissing":true)"));
    lirra_open_options o{};
    lirra::buildPipeline(o);
    // The header is so small that its size rounds to 0.0 at one decimal, yet the line is still
    // logged.
    EXPECT_EQ(log.countStartingWith("firmware image: 0.0 MB "), 1u);
    EXPECT_STREQ(lirra_last_error(), "");
}

TEST_F(PipelineLog, TuningLineCountsFromThePreviousBaseAndFirmwareLineFromTheNewOne) {
    // Static storage lets the clock lambda read the value without capturing it.
    static std::atomic<std::int64_t> now{0};
    lirra::setBootLogClockForTesting([] { return now.load(); });
    lirra::sim::loadScenario(scenario({}));
    const std::string blob = ::testing::TempDir() + "/tuning2.bin";
    std::ofstream(blob) << "tuning";
    lirra_open_options o{};
    o.tuning_blob_path = blob.c_str();
    // Clock values are nanoseconds: the base is set at 1 s and the build runs at 6 s. The tuning
    // line is logged against the old base, 6 - 1 = 5.00 s; the build then moves the base to 6 s,
    // so the firmware line reads 0.00 s.
    now = 1'000'000'000;
    lirra::resetBootLogTimeBase();  // as a previous open did
    now = 6'000'000'000;
    lirra::buildPipeline(o);
    // The real clock is restored before the checks, because a failing ASSERT returns at once and
    // would leave the fake one in place for later tests.
    lirra::setBootLogClockForTesting(nullptr);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[ 5.00s] camera tuning blob: " + blob);
    EXPECT_EQ(lines[1].rfind("[ 0.00s] firmware image: ", 0), 0u) << lines[1];
}

}  // namespace

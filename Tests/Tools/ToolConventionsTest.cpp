// The tool's conventions: exit statuses, version, usage errors, sizes and
// JSON output, the same for every subcommand.
#include "ToolCommandFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <httplib.h>

#include <signal.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "LirraBridge.h"

using namespace lirra::test;
using nlohmann::json;

// Runs the tool as a separate process on simulated cameras and judges it from outside, by its exit
// status, stdout, stderr and the files it leaves. A scenario describes the cameras on the bus, the
// arguments choose the subcommand, and the captured result is then matched against fixed texts or
// parsed as JSON. The statuses pinned here are 0 for success, 1 for a failure while running, 2 for
// a usage error and 130 after Ctrl-C. Where output is parsed, the exit status is asserted first,
// so a failed run reports its stderr and not a parse error.
TEST_F(LirraTool, ListJsonStateCodesAreTheLibrarysCodes) {
    const ProcessResult r =
        tool({"list", "--json"},
             simScenario({simCamera(kStockId, "camera-mode"), simCamera("14442C10D13EABCE00", "unbooted"),
                          simCamera("19443010E1A5F12700", "bootloader"),
                          simCamera("18443010C1D4E51200", "flash-booted"), simCamera("1944301031E5F61300", "booted")}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The library's LIRRA_DEVICE_* codes; every state has a name of its own.
    const std::map<std::string, int> codes = {{"bootloader", LIRRA_DEVICE_BOOTLOADER},
                                              {"booted", LIRRA_DEVICE_BOOTED},
                                              {"flash-booted", LIRRA_DEVICE_FLASH_BOOTED},
                                              {"unbooted", LIRRA_DEVICE_UNBOOTED},
                                              {"camera-mode", LIRRA_DEVICE_BOOTED}};
    // The whole output must be one JSON document with an entry per camera, unlike stream, which
    // prints a document on each line.
    const json j = json::parse(r.out);
    ASSERT_EQ(j.size(), 5u);
    // "camera-mode" and "booted" share one code, so the codes alone cannot tell those two apart.
    // Collecting the names can: five cameras all reported as "booted" would pass the check of each
    // entry, but leave one name here instead of five.
    std::set<std::string> seen;
    for (const auto& e : j) {
        const std::string state = e.at("state");
        // Must stop the test on an unknown name, because codes.at() below would throw for it.
        ASSERT_EQ(codes.count(state), 1u) << state;
        EXPECT_EQ(e.at("state_code"), codes.at(state)) << e.dump();
        seen.insert(state);
    }
    EXPECT_EQ(seen.size(), 5u);
}

TEST_F(LirraTool, VersionComesFromTheHeader) {
    const ProcessResult r = tool({"--version"});
    // The exit code means something only if the process ended by itself and not by a signal.
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    // The expected text is built from the header's macro, so a new version needs no change here.
    // Only the first line is compared whole; more lines may follow it.
    EXPECT_EQ(lines(r.out).at(0), std::string("lirra ") + LIRRA_BRIDGE_VERSION_STRING) << r.out;
    const ProcessResult help = tool({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(contains(help.out, std::string("lirra ") + LIRRA_BRIDGE_VERSION_STRING)) << help.out;
    EXPECT_TRUE(contains(help.out, "exec")) << help.out;
}

// Every usage error exits with 2, says what is wrong on stderr and never
// reaches the camera.
TEST_F(LirraTool, UsageErrorsExitWithTwoBeforeAnyBoot) {
    // Never created, so opening it has to fail. The path is also part of the expected message.
    const std::string unreadable = dir.file("no-such-tuning.bin");
    struct Case {
        std::vector<std::string> args;
        std::string message;   // part of stderr
        bool scenario = true;  // append --scenario with one stock camera
    };
    // The rows sit on the edges of what is accepted: 0 and 43 are the nearest whole numbers
    // outside 1..42. A NaN is tried separately because it compares false with both bounds and
    // could slip through a plain range test. 1280x720 is a good size, so its row can fail only for
    // being combined with --isp-scale. The brightness messages end in a newline to show that
    // nothing follows the range, while af_mode goes on to name its values.
    const std::vector<Case> cases = {
        {{"nosuchcommand"}, "unknown subcommand 'nosuchcommand'"},
        {{}, "subcommand is required", false},
        {{"stream", "--no-such-option"}, "--no-such-option"},
        {{"stream", "--fps"}, "--fps"},
        {{"stream", "--fps", "lots"}, "--fps"},
        {{"stream", "--fps", "0"}, "--fps 0 is outside 1..42"},
        {{"stream", "--fps", "43"}, "--fps 43 is outside 1..42"},
        {{"stream", "--seconds", "-1"}, "--seconds"},
        {{"stream", "--seconds", "nan"}, "--seconds"},
        {{"stream", "--tuning", unreadable}, "tuning blob " + unreadable},
        {{"stream", "--tuning", dir.path()}, "is not a file"},
        {{"stream", "--focus-region", "0.1,0.1,1.5,0.2"}, "0..1"},
        {{"stream", "--exposure-region", "0.1,nan,0.2,0.2"}, "bad region"},
        {{"stream", "--exposure-region", "0.1,-0.1,0.2,0.2"}, "0..1"},
        {{"stream", "--snapshot", dir.file("shot.jpg")}, "*.png"},
        {{"stream", "--record", dir.file("clip.mp4")}, "*.y4m"},
        {{"snapshot", dir.file("shot.bmp")}, "*.png"},
        {{"stream", "--size", "1000x700"}, "sizes offered: 3840x2160"},
        {{"stream", "--size", "big"}, "bad size 'big'"},
        {{"stream", "--size", "1280x720", "--isp-scale", "1/3"}, "either --isp-scale or --size"},
        {{"stream", "--set", "no_such_control=1"}, "unknown control"},
        {{"stream", "--set", "af_mode=77"}, "lirra: af_mode 77 is outside its range 0..5 (0 off, 1 auto"},
        {{"stream", "--set", "brightness=99"}, "lirra: brightness 99 is outside its range -10..10\n"},
        {{"snapshot", dir.file("s.png"), "--set", "anti_banding=-1"}, "anti_banding -1 is outside its range 0..3"},
        {{"stream", "--isp-scale", "4/3"}, "bad ISP scale"},
        {{"stream", "--orientation", "sideways"}, "--orientation"},
        {{"list", "--scenario", dir.file("nowhere.json")}, "nowhere.json", false},
        {{"exec"}, "command"},
        // view takes every capture option of stream, checked the same way.
        {{"view", "--no-such-option"}, "--no-such-option"},
        {{"view", "--fps", "0"}, "--fps 0 is outside 1..42"},
        {{"view", "--fps", "43"}, "--fps 43 is outside 1..42"},
        {{"view", "--tuning", unreadable}, "tuning blob " + unreadable},
        {{"view", "--tuning", dir.path()}, "is not a file"},
        {{"view", "--focus-region", "0.1,0.1,1.5,0.2"}, "0..1"},
        {{"view", "--exposure-region", "0.1,nan,0.2,0.2"}, "bad region"},
        {{"view", "--size", "1000x700"}, "sizes offered: 3840x2160"},
        {{"view", "--size", "big"}, "bad size 'big'"},
        {{"view", "--size", "1280x720", "--isp-scale", "1/3"}, "either --isp-scale or --size"},
        {{"view", "--set", "no_such_control=1"}, "unknown control"},
        {{"view", "--set", "iso=lots"}, "bad value for iso"},
        {{"view", "--set", "brightness=99"}, "lirra: brightness 99 is outside its range -10..10\n"},
        {{"view", "--isp-scale", "4/3"}, "bad ISP scale"},
        {{"view", "--orientation", "sideways"}, "--orientation"},
        {{"view", "--port", "70000"}, "bad port 70000"},
    };
    for (const Case& c : cases) {
        // The rows without the stock camera either test an empty command line, which an added
        // --scenario would no longer leave empty, or bring a --scenario of their own.
        const ProcessResult r = c.scenario ? tool(c.args, oneStock()) : tool(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        // A crash ends the whole test here; the checks below only record a failure, so the
        // remaining rows still run.
        ASSERT_TRUE(r.exited) << shown;
        EXPECT_EQ(r.exitCode, 2) << shown << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << shown << "\n" << r.err;
        // Status 2 alone would not show that the check came first. The absence of these two lines
        // shows that no camera was being opened and no viewer address announced.
        EXPECT_FALSE(contains(r.out, "Opening camera")) << shown << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, "View the camera at")) << shown << "\n" << r.out;
    }
}

TEST_F(LirraTool, RuntimeFailuresExitWithOne) {
    // Both command lines are well formed; what is wrong shows only against the disk or the bus.
    // Each row needs at least four arguments, since args[3], here "--snapshot" or "--id", labels
    // its failures.
    const std::vector<std::vector<std::string>> cases = {
        {"stream", "--seconds", "1", "--snapshot", dir.file("missing-dir/x.png")},
        {"stream", "--seconds", "1", "--id", "NOSUCHCAMERA"},
    };
    for (const auto& args : cases) {
        const ProcessResult r = tool(args, oneStock());
        ASSERT_TRUE(r.exited) << args[3];
        EXPECT_EQ(r.exitCode, 1) << args[3] << "\n" << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    }
    // A bus with no camera at all is a failure while running too, not a usage error.
    const ProcessResult none = tool({"stream", "--seconds", "1"}, simScenario({}));
    EXPECT_EQ(none.exitCode, 1);
}

TEST_F(LirraTool, SizeChoosesTheIspScale) {
    // 480x270 is the 3840x2160 picture scaled by 1/8 on both sides: 3840 / 8 = 480 and 2160 / 8 =
    // 270.
    const ProcessResult r = tool({"stream", "--seconds", "1", "--size", "480x270"}, oneStock());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "first frame: 480x270 NV12")) << r.out;
    EXPECT_TRUE(contains(r.out, "\xC2\xB7 480x270 \xC2\xB7")) << r.out;
}

TEST_F(LirraTool, RecordingDefaultsTo720p) {
    const std::string video = dir.file("default.y4m");
    const ProcessResult r = tool({"stream", "--seconds", "1", "--record", video}, oneStock());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::ifstream in(video, std::ios::binary);
    std::string header;
    std::getline(in, header);
    // rfind() from position 0 tests for a prefix. The space after H720 keeps a longer number such
    // as 7200 from matching.
    EXPECT_EQ(header.rfind("YUV4MPEG2 W1280 H720 ", 0), 0u) << header;
}

TEST_F(LirraTool, StreamJsonIsOneObjectPerLine) {
    const ProcessResult r = tool(
        {"stream", "--seconds", "2", "--size", "480x270", "--json", "--snapshot", dir.file("json.png")}, oneStock());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::map<std::string, int> types;
    // Both start as JSON null. If no status line comes, contains() is false for each key; if no
    // closing line comes, closed.at() throws and the test fails.
    json closed, lastStatus;
    for (const auto& line : lines(r.out)) {
        json j;
        // Covers the boot lines as well: a single line of plain text on stdout breaks a reader
        // that parses line by line.
        ASSERT_NO_THROW(j = json::parse(line)) << line;
        ASSERT_TRUE(j.is_object()) << line;
        const std::string type = j.at("type");
        ++types[type];
        if (type == "closed") closed = j;
        if (type == "status") lastStatus = j;
        if (type == "boot") {
            EXPECT_EQ(j.at("text").get<std::string>().rfind("[", 0), 0u) << line;
        }
    }
    // Indexing the map yields 0 for a type that never came, so a missing one fails the comparison
    // and does not throw.
    EXPECT_GT(types["boot"], 3);
    EXPECT_GE(types["status"], 1);
    EXPECT_EQ(types["closed"], 1);
    EXPECT_EQ(types["snapshot"], 1);
    for (const char* key :
         {"seconds", "frames", "fps", "latency_ms", "exposure_us", "iso", "lens_position", "color_temperature_k"})
        EXPECT_TRUE(lastStatus.contains(key)) << key << " " << lastStatus.dump();
    EXPECT_EQ(closed.at("mxid"), kStockId);
    EXPECT_EQ(closed.at("width"), 480);
    EXPECT_EQ(closed.at("height"), 270);
    EXPECT_EQ(closed.at("sensor"), "IMX378");
    EXPECT_EQ(closed.at("usb_speed"), 4);
    EXPECT_EQ(closed.at("transport"), "nv12");
    EXPECT_GT(closed.at("frames").get<long long>(), 0);
}

// On a high-speed link 1920x1080 at 30 fps comes as MJPEG that the library
// decodes; the closing line and the summary show it beside the link, and a
// stream the link carries stays raw.
TEST_F(LirraTool, StreamShowsTheTransportBesideTheLink) {
    struct Row {
        const char* size;
        const char* transport;
        const char* words;
    };
    // NV12 takes 1.5 bytes a pixel, so 1920x1080 at 30 fps needs about 746 Mbit/s, more than the
    // 480 Mbit/s of USB high speed. 480x270 needs about 47 Mbit/s and fits.
    for (const Row& row : {Row{"1920x1080", "mjpeg", "USB high speed \xC2\xB7 MJPEG, decoded to NV12"},
                           Row{"480x270", "nv12", "USB high speed \xC2\xB7 raw NV12"}}) {
        SCOPED_TRACE(row.size);
        const std::string scenario = simScenario({simCamera(kStockId, "camera-mode", {{"usbSpeed", "high"}})});
        const ProcessResult r = tool({"stream", "--seconds", "1", "--size", row.size, "--json"}, scenario);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        json closed;
        for (const auto& line : lines(r.out)) {
            const json j = json::parse(line);
            if (j.at("type") == "closed") closed = j;
        }
        ASSERT_TRUE(closed.is_object()) << r.out;
        EXPECT_EQ(closed.at("transport"), row.transport);
        EXPECT_EQ(closed.at("usb_speed"), 3);
        // The same stream again without --json, because the words for people appear only in the
        // plain closing line. If that line is missing, closing stays empty and the check fails.
        const ProcessResult plain = tool({"stream", "--seconds", "1", "--size", row.size}, scenario);
        ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
        std::string closing;
        for (const auto& line : lines(plain.out))
            if (line.rfind("Closed camera ", 0) == 0) closing = line;
        EXPECT_TRUE(contains(closing, row.words)) << plain.out;
    }
}

// Ctrl-C while the camera boots: the boot runs to its end, the camera is
// closed, nothing is recorded, and the status says the tool was stopped;
// the same for stream and view.
TEST_F(LirraTool, CtrlCDuringTheBootStopsAfterItWith130) {
    // Real boot delays (about 5 s), so the signal lands inside the boot.
    const std::string scenario = dir.write("slow.json", simScenario({simCamera(kStockId, "camera-mode")}, 1.0));
    const std::string video = dir.file("never.y4m");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"stream", "--size", "480x270", "--record", video},
          std::vector<std::string>{"view", "--size", "480x270", "--port", "0"}}) {
        SCOPED_TRACE(command[0]);
        // Started by hand and not through tool(), because the signal has to be sent while the
        // process is still running.
        std::vector<std::string> argv = {kTool};
        argv.insert(argv.end(), command.begin(), command.end());
        argv.insert(argv.end(), {"--scenario", scenario});
        Process p(argv, {{"LIRRA_SIM_SCENARIO", std::nullopt}});
        // Waits for a line printed during the boot instead of sleeping. A signal sent too early
        // could end the process before it handles SIGINT, and one sent too late would test a stop
        // while streaming.
        ASSERT_TRUE(p.waitForOutput(
            [](const std::string& out) { return contains(out, "walking it to the ROM bootloader"); }, kTimeout));
        p.sendSignal(SIGINT);
        const ProcessResult r = p.wait(kTimeout);
        // An unhandled SIGINT would end the process by signal. A normal exit with 130, the shell's
        // 128 + 2 for SIGINT, shows that the tool caught it and finished in order.
        ASSERT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "stopping once the boot is over")) << r.err;
        EXPECT_TRUE(contains(r.out, "Closed camera " + kStockId + " (stopped during the boot)")) << r.out;
        EXPECT_FALSE(contains(r.out, "Recorded")) << r.out;
        // Not even an empty recording may be left, so the file must not be created before the boot
        // is over.
        EXPECT_FALSE(std::ifstream(video).good()) << video << " exists";
    }
}

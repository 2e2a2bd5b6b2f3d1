// The lirra tool as a user runs it: a child process on simulated scenarios,
// checked by its output, exit status, JSON and the pictures it writes.
#include "Subprocess.hpp"
#include "ToolTestSupport.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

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

namespace {

const std::string kTool = LIRRA_TOOL_PATH;
const std::string kStockId = "1844301011B546F500";
const auto kTimeout = std::chrono::seconds(120);

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class LirraTool : public ::testing::Test {
protected:
    // Runs the tool on the given scenario (written to a file and passed with
    // --scenario after the subcommand's own arguments).
    ProcessResult tool(std::vector<std::string> args, const std::string& scenario) {
        args.insert(args.begin(), kTool);
        if (!scenario.empty()) {
            args.push_back("--scenario");
            args.push_back(dir.write("scenario" + std::to_string(++scenarios) + ".json", scenario));
        }
        return run(args, {{"LIRRA_SIM_SCENARIO", std::nullopt}}, kTimeout);
    }
    ProcessResult tool(std::vector<std::string> args) {
        args.insert(args.begin(), kTool);
        return run(args, {{"LIRRA_SIM_SCENARIO", std::nullopt}}, kTimeout);
    }

    static std::string oneStock() { return simScenario({simCamera(kStockId, "camera-mode")}); }

    // A snapshot of the stock camera at 480x270 with extra arguments.
    RgbImage snapshot(const std::string& name, std::vector<std::string> extra = {}) {
        const std::string png = dir.file(name);
        std::vector<std::string> args = {"snapshot", png, "--isp-scale", "1/8", "--frames", "15"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult r = tool(args, oneStock());
        EXPECT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Snapshot 480x270 written to " + png)) << r.out;
        return readPng(png);
    }

    TempDir dir;
    int scenarios = 0;
};

// Expected RGB of the simulated camera's eight bars, left to right.
const int kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                         {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

// Checks the bars in the band at row y; reversed: right to left.
void expectBars(const RgbImage& img, int y, bool reversed) {
    for (int i = 0; i < 8; ++i) {
        const int x = (2 * i + 1) * img.width / 16;
        const int bar = reversed ? 7 - i : i;
        const auto p = img.mean(x, y);
        EXPECT_TRUE(near(p, kBars[bar][0], kBars[bar][1], kBars[bar][2], 14))
            << "bar " << bar << " at x=" << x << " y=" << y << ": " << p.r << "," << p.g << "," << p.b;
    }
}

// The ramp band's grey at row y increases left to right (or right to left).
void expectRamp(const RgbImage& img, int y, bool reversed) {
    const auto left = img.mean(img.width / 10, y);
    const auto right = img.mean(img.width * 9 / 10, y);
    EXPECT_NEAR(left.r, left.g, 3);
    EXPECT_NEAR(left.g, left.b, 3);
    if (reversed)
        EXPECT_GT(left.g, right.g + 100);
    else
        EXPECT_LT(left.g + 100, right.g);
}

}  // namespace

TEST_F(LirraTool, HelpNamesEverySubcommandAndOption) {
    const ProcessResult top = tool({"--help"});
    ASSERT_TRUE(top.exited);
    EXPECT_EQ(top.exitCode, 0);
    for (const char* word : {"list", "stream", "snapshot", "demo", "view", "--scenario", "LIRRA_SIM_SCENARIO"})
        EXPECT_TRUE(contains(top.out, word)) << word << "\n" << top.out;

    const ProcessResult list = tool({"list", "--help"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_TRUE(contains(list.out, "--json"));
    EXPECT_TRUE(contains(list.out, "--scenario"));

    for (const char* sub : {"stream", "snapshot", "view"}) {
        const ProcessResult r = tool({sub, "--help"});
        EXPECT_EQ(r.exitCode, 0) << sub;
        for (const char* option : {"--id", "--fps", "--isp-scale", "--orientation", "--tuning", "--set", "--size",
                                   "--focus-region", "--exposure-region", "--autofocus", "--scenario"})
            EXPECT_TRUE(contains(r.out, option)) << sub << " " << option;
        for (const char* control : {"auto_exposure",
                                    "exposure_us",
                                    "iso",
                                    "exposure_compensation",
                                    "ae_lock",
                                    "af_mode",
                                    "manual_focus",
                                    "lens_position",
                                    "af_lens_range",
                                    "af_lens_min",
                                    "af_lens_max",
                                    "awb_mode",
                                    "manual_white_balance",
                                    "white_balance_k",
                                    "awb_lock",
                                    "anti_banding",
                                    "sharpness",
                                    "luma_denoise",
                                    "chroma_denoise",
                                    "brightness",
                                    "contrast",
                                    "saturation"})
            EXPECT_TRUE(contains(r.out, control)) << sub << " " << control;
    }
    const ProcessResult stream = tool({"stream", "--help"});
    for (const char* option : {"--seconds", "--snapshot", "--record"}) EXPECT_TRUE(contains(stream.out, option));
}

TEST_F(LirraTool, WithoutSubcommandItFails) {
    const ProcessResult r = tool({});
    ASSERT_TRUE(r.exited);
    EXPECT_NE(r.exitCode, 0);
}

TEST_F(LirraTool, ListShowsAnAlignedTable) {
    const ProcessResult r =
        tool({"list"},
             simScenario({simCamera(kStockId, "camera-mode"), simCamera("14442C10D13EABCE00", "unbooted"),
                          simCamera("19443010E1A5F12700", "bootloader"),
                          simCamera("18443010C1D4E51200", "flash-booted"), simCamera("1944301031E5F61300", "booted")}));
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 6u) << r.out;
    // Every column starts at the same offset in every row.
    const auto nameCol = rows[0].find("NAME");
    const auto stateCol = rows[0].find("STATE");
    const auto openCol = rows[0].find("OPENABLE");
    ASSERT_EQ(rows[0].rfind("MX ID", 0), 0u);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].find("1.1"), nameCol) << rows[i];
        EXPECT_NE(rows[i][stateCol], ' ') << rows[i];
        EXPECT_EQ(rows[i][stateCol - 1], ' ') << rows[i];
        EXPECT_TRUE(rows[i].substr(openCol) == "yes" || rows[i].substr(openCol) == "no") << rows[i];
    }
    EXPECT_EQ(rows[1].rfind(kStockId, 0), 0u);
    EXPECT_TRUE(contains(rows[1], "camera mode")) << rows[1];
    EXPECT_EQ(rows[1].substr(openCol), "yes");
    EXPECT_TRUE(contains(rows[2], "ROM boot")) << rows[2];
    EXPECT_EQ(rows[2].substr(openCol), "yes");
    EXPECT_TRUE(contains(rows[3], "bootloader")) << rows[3];
    EXPECT_TRUE(contains(rows[4], "flash-booted")) << rows[4];
    // Running depthai firmware already: not the stock webcam, not openable.
    EXPECT_TRUE(contains(rows[5], "booted (firmware in RAM)")) << rows[5];
    EXPECT_EQ(rows[5].substr(openCol), "no");
}

TEST_F(LirraTool, ListJsonHasOneObjectPerCamera) {
    const ProcessResult r = tool({"list", "--json"}, simScenario({simCamera(kStockId, "camera-mode"),
                                                                  simCamera("14442C10D13EABCE00", "unbooted"),
                                                                  simCamera("1944301031E5F61300", "booted")}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json j = json::parse(r.out);
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 3u);
    for (const auto& e : j) {
        ASSERT_TRUE(e.is_object());
        EXPECT_EQ(e.size(), 6u) << e.dump();
        EXPECT_TRUE(e.at("mxid").is_string());
        EXPECT_TRUE(e.at("name").is_string());
        EXPECT_TRUE(e.at("state").is_string());
        EXPECT_TRUE(e.at("state_code").is_number_integer());
        EXPECT_TRUE(e.at("state_text").is_string());
        EXPECT_TRUE(e.at("openable").is_boolean());
    }
    EXPECT_EQ(j[0]["mxid"], kStockId);
    EXPECT_EQ(j[0]["name"], "1.1");
    EXPECT_EQ(j[0]["state"], "camera-mode");
    // Camera mode: the library's code of a booted camera, told apart by its
    // state name and by being openable.
    EXPECT_EQ(j[0]["state_code"], 2);
    EXPECT_EQ(j[0]["openable"], true);
    EXPECT_EQ(j[1]["state"], "unbooted");
    EXPECT_EQ(j[1]["state_code"], 4);
    EXPECT_EQ(j[1]["openable"], true);
    EXPECT_EQ(j[2]["state"], "booted");
    EXPECT_EQ(j[2]["state_code"], 2);
    EXPECT_EQ(j[2]["openable"], false);
}

TEST_F(LirraTool, ListWithoutCameras) {
    const ProcessResult table = tool({"list"}, simScenario({}));
    EXPECT_EQ(table.exitCode, 0);
    EXPECT_EQ(table.out, "No cameras found.\n");
    const ProcessResult js = tool({"list", "--json"}, simScenario({}));
    EXPECT_EQ(js.exitCode, 0);
    EXPECT_EQ(json::parse(js.out), json::array());
}

// The example scenarios of docs/scenarios.md load and hold what the page
// says they hold.
TEST_F(LirraTool, DocumentedScenariosLoad) {
    struct Case {
        const char* file;
        std::vector<std::string> states;  // as lirra list --json names them
    };
    const Case cases[] = {
        {"cams.json", {"camera-mode", "unbooted"}},
        {"every-state.json", {"camera-mode", "bootloader", "unbooted", "booted", "flash-booted"}},
        {"lost-camera.json", {"camera-mode"}},
        {"no-permission.json", {}},  // left out of the listing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const ProcessResult r =
            tool({"list", "--json", "--scenario", std::string(LIRRA_SOURCE_DIR "/docs/scenarios/") + c.file});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> states;
        for (const auto& e : json::parse(r.out)) states.push_back(e.at("state"));
        EXPECT_EQ(states, c.states);
    }
}

TEST_F(LirraTool, ListWithBuiltInScenario) {
    const ProcessResult r = tool({"list", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json j = json::parse(r.out);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["mxid"], kStockId);
    EXPECT_EQ(j[0]["state"], "camera-mode");
    EXPECT_EQ(j[0]["openable"], true);
}

TEST_F(LirraTool, BadScenarioIsOneClearError) {
    const ProcessResult r = tool({"list"}, "{ not json");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    const auto errs = lines(r.err);
    ASSERT_EQ(errs.size(), 1u) << r.err;
    EXPECT_EQ(errs[0].rfind("lirra: cannot list cameras: ", 0), 0u) << errs[0];
    EXPECT_TRUE(contains(errs[0], "scenario1.json")) << errs[0];

    const ProcessResult missing = tool({"list", "--scenario", dir.file("nowhere.json")});
    EXPECT_TRUE(missing.exited);
    EXPECT_NE(missing.exitCode, 0);
}

TEST_F(LirraTool, StreamWalksTheStockCameraAndShowsTelemetry) {
    const ProcessResult r = tool({"stream", "--seconds", "2", "--isp-scale", "1/8", "--set", "auto_exposure=0", "--set",
                                  "exposure_us=12345", "--set", "iso=640", "--set", "brightness=3", "--autofocus",
                                  "--focus-region", "0.4,0.4,0.2,0.2", "--exposure-region", "0.25,0.25,0.5,0.5"},
                                 oneStock());
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Boot log lines, live and in order.
    const std::vector<std::string> order = {"Opening camera " + kStockId,
                                            "first-generation R5 in camera mode - walking it to the ROM bootloader",
                                            "bootloader reached - requesting USB ROM boot",
                                            "ROM bootloader reached - handing off to depthai",
                                            "target: legacy R5 - booting firmware into VPU RAM",
                                            "XLink handshake ok",
                                            "first frame: 480x270 NV12",
                                            "frames ",
                                            "Closed camera " + kStockId};
    std::size_t at = 0;
    for (const auto& text : order) {
        const auto pos = r.out.find(text, at);
        ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << text << "\n" << r.out;
        at = pos;
    }
    // Not a terminal: plain status lines, no in-place refresh.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.out.find("\033["), std::string::npos);
    bool statusLine = false;
    for (const auto& line : lines(r.out))
        if (line.rfind("[", 0) == 0 && contains(line, " s] frames ") && contains(line, " fps") &&
            contains(line, "latency ") && contains(line, "exposure ") && contains(line, "ISO ") &&
            contains(line, "lens ") && contains(line, " K"))
            statusLine = true;
    EXPECT_TRUE(statusLine) << r.out;
    // The manual exposure reached the camera and came back in the telemetry.
    std::string last;
    for (const auto& line : lines(r.out))
        if (line.rfind("Last telemetry: ", 0) == 0) last = line;
    EXPECT_TRUE(contains(last, "exposure 12345 us")) << last;
    EXPECT_TRUE(contains(last, "ISO 640")) << last;
    EXPECT_TRUE(contains(r.out, "480x270")) << r.out;
    EXPECT_TRUE(contains(r.out, "IMX378")) << r.out;
}

TEST_F(LirraTool, StreamOpensAnUnbootedCameraById) {
    const std::string blob = dir.write("tuning.bin", "tuning");
    const ProcessResult r =
        tool({"stream", "--id", "14442C10D13EABCE00", "--seconds", "1", "--isp-scale", "1/8", "--fps", "15", "--tuning",
              blob},
             simScenario({simCamera(kStockId, "camera-mode"), simCamera("14442C10D13EABCE00", "unbooted")}));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "tuning blob: " + blob)) << r.out;
    EXPECT_TRUE(contains(r.out, "target: mxid 14442C10D13EABCE00")) << r.out;
    EXPECT_TRUE(contains(r.out, "Closed camera 14442C10D13EABCE00")) << r.out;
}

TEST_F(LirraTool, StreamErrorsAreOneLineWithTheLibraryText) {
    {
        const ProcessResult r = tool({"stream", "--id", "NOSUCHCAMERA", "--seconds", "1"}, oneStock());
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        const auto errs = lines(r.err);
        ASSERT_EQ(errs.size(), 1u) << r.err;
        EXPECT_EQ(errs[0], "lirra: cannot open camera NOSUCHCAMERA: device not found: NOSUCHCAMERA");
        EXPECT_FALSE(contains(r.out, "Closed camera"));
    }
    {
        const ProcessResult r = tool({"stream", "--seconds", "1"}, simScenario({}));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "lirra: no camera found\n");
    }
    {
        const ProcessResult r =
            tool({"stream", "--seconds", "1"}, simScenario({simCamera("1944301031E5F61300", "booted")}));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_TRUE(contains(r.err, "no openable camera")) << r.err;
    }
    {
        const ProcessResult r =
            tool({"stream", "--seconds", "1"},
                 simScenario(
                     {simCamera(kStockId, "camera-mode", {{"faults", {{"uploadFails", "firmware upload broke"}}}})}));
        EXPECT_EQ(r.exitCode, 1);
        const auto errs = lines(r.err);
        ASSERT_EQ(errs.size(), 1u) << r.err;
        EXPECT_EQ(errs[0].rfind("lirra: cannot open camera " + kStockId + ": ", 0), 0u) << errs[0];
        EXPECT_TRUE(contains(errs[0], "firmware upload broke")) << errs[0];
        // The boot log up to the failure was shown.
        EXPECT_TRUE(contains(r.out, "walking it to the ROM bootloader")) << r.out;
    }
}

TEST_F(LirraTool, BadArgumentsFailBeforeTheCameraIsTouched) {
    const std::string s = oneStock();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"stream", "--set", "no_such_control=1"},
          std::vector<std::string>{"stream", "--set", "auto_exposure=maybe"},
          std::vector<std::string>{"stream", "--set", "iso=lots"}, std::vector<std::string>{"stream", "--set", "iso"},
          std::vector<std::string>{"stream", "--isp-scale", "3"},
          std::vector<std::string>{"stream", "--isp-scale", "4/3"},
          std::vector<std::string>{"stream", "--focus-region", "0.1,0.2,0.3"},
          std::vector<std::string>{"stream", "--orientation", "sideways"},
          std::vector<std::string>{"stream", "--snapshot", dir.file("missing-dir/x.png")}}) {
        const ProcessResult r = tool(args, s);
        ASSERT_TRUE(r.exited);
        EXPECT_NE(r.exitCode, 0) << args[1] << " " << args[2];
        EXPECT_FALSE(r.err.empty());
        EXPECT_FALSE(contains(r.out, "Opening camera")) << args[1] << " " << args[2] << "\n" << r.out;
    }
    const ProcessResult unknown = tool({"stream", "--set", "no_such_control=1"}, s);
    EXPECT_TRUE(contains(unknown.err, "unknown control 'no_such_control'")) << unknown.err;
    EXPECT_TRUE(contains(unknown.err, "white_balance_k")) << unknown.err;
}

TEST_F(LirraTool, BooleanControlsTakeWordsAndDigits) {
    const ProcessResult r = tool({"stream",
                                  "--seconds",
                                  "1",
                                  "--isp-scale",
                                  "1/8",
                                  "--set",
                                  "auto_exposure=false",
                                  "--set",
                                  "exposure_us=2000",
                                  "--set",
                                  "iso=100",
                                  "--set",
                                  "manual_focus=true",
                                  "--set",
                                  "lens_position=200",
                                  "--set",
                                  "manual_white_balance=1",
                                  "--set",
                                  "white_balance_k=3200",
                                  "--set",
                                  "af_mode=0"},
                                 oneStock());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string last;
    for (const auto& line : lines(r.out))
        if (line.rfind("Last telemetry: ", 0) == 0) last = line;
    EXPECT_TRUE(contains(last, "exposure 2000 us")) << last;
    EXPECT_TRUE(contains(last, "ISO 100")) << last;
    EXPECT_TRUE(contains(last, "lens 200")) << last;
    EXPECT_TRUE(contains(last, "3200 K")) << last;
}

TEST_F(LirraTool, CtrlCClosesCleanlyWithASummary) {
    const std::string scenario = dir.write("ctrlc.json", oneStock());
    Process p({kTool, "stream", "--isp-scale", "1/8", "--scenario", scenario}, {{"LIRRA_SIM_SCENARIO", std::nullopt}});
    ASSERT_TRUE(p.waitForOutput([](const std::string& out) { return contains(out, " s] frames "); }, kTimeout));
    p.sendSignal(SIGINT);
    const ProcessResult r = p.wait(kTimeout);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Closed camera " + kStockId)) << r.out;
}

TEST_F(LirraTool, ALostCameraEndsTheStreamWithAnErrorAndKeepsWhatWasRecorded) {
    const std::string video = dir.file("lost.y4m");
    const std::string png = dir.file("lost.png");
    const ProcessResult r =
        tool({"stream", "--isp-scale", "1/8", "--seconds", "60", "--record", video, "--snapshot", png},
             simScenario({simCamera(kStockId, "camera-mode", {{"faults", {{"lostAfterFrames", 10}}}})}));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    const auto errs = lines(r.err);
    ASSERT_EQ(errs.size(), 1u) << r.err;
    EXPECT_EQ(errs[0],
              "lirra: camera lost: Communication exception - possible device error/misconfiguration. Original "
              "message 'Couldn't read data from stream: 'video' (X_LINK_ERROR)'");
    EXPECT_TRUE(contains(r.out, "] camera lost: Communication exception")) << r.out;
    EXPECT_TRUE(contains(r.out, "to " + video)) << r.out;
    EXPECT_TRUE(contains(r.out, "written to " + png)) << r.out;
    EXPECT_EQ(readPng(png).width, 480);
}

// A camera the listing leaves out is named with the udev rule only when this
// user may not open it (the open is refused). On the emulated bus every
// device node opens, so a camera that XLink reports as invalid (here:
// insufficient permissions) gets no hint: the hint would send the user after
// the wrong cause. (When the hint applies is tested in the tool's parts.)
TEST_F(LirraTool, CamerasLeftOutOfTheListingGetNoUdevHintWhenTheUserMayOpenThem) {
    const std::string scenario =
        simScenario({simCamera(kStockId, "camera-mode", {{"status", "insufficient-permissions"}})});
    const ProcessResult list = tool({"list"}, scenario);
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(list.out, "No cameras found.\n");
    EXPECT_FALSE(contains(list.err, "60-lirra.rules")) << list.err;

    const ProcessResult js = tool({"list", "--json"}, scenario);
    EXPECT_EQ(json::parse(js.out), json::array());
    EXPECT_FALSE(contains(js.err, "60-lirra.rules")) << js.err;

    const ProcessResult stream = tool({"stream", "--seconds", "1"}, scenario);
    EXPECT_EQ(stream.exitCode, 1);
    const auto errs = lines(stream.err);
    ASSERT_EQ(errs.size(), 1u) << stream.err;
    EXPECT_EQ(errs[0], "lirra: no camera found");

    // Every camera listed: nothing to say.
    const ProcessResult fine = tool({"list"}, oneStock());
    EXPECT_EQ(fine.err, "");
}

TEST_F(LirraTool, DemoChangesControlsMidwayAndLeavesASnapshot) {
    const std::string png = dir.file("demo.png");
    const ProcessResult r = tool({"demo", "--seconds", "2", "--snapshot", png}, oneStock());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto change = r.out.find("Changing controls: auto_exposure=0 exposure_us=10000 iso=800 brightness=4");
    ASSERT_NE(change, std::string::npos) << r.out;
    EXPECT_LT(r.out.find("walking it to the ROM bootloader"), change);
    EXPECT_LT(r.out.find("first frame: 1280x720"), change);
    std::string last;
    for (const auto& line : lines(r.out))
        if (line.rfind("Last telemetry: ", 0) == 0) last = line;
    EXPECT_TRUE(contains(last, "exposure 10000 us")) << last;
    EXPECT_TRUE(contains(last, "ISO 800")) << last;
    const RgbImage img = readPng(png);
    EXPECT_EQ(img.width, 1280);
    EXPECT_EQ(img.height, 720);
    // Brightness +4 lifts the black bar.
    EXPECT_GT(img.mean(15 * img.width / 16, img.height * 3 / 8).g, 20);
}

TEST_F(LirraTool, SnapshotShowsTheColourBars) {
    const RgbImage img = snapshot("bars.png");
    ASSERT_EQ(img.width, 480);
    ASSERT_EQ(img.height, 270);
    // Bars in the top three quarters, the grey ramp below, dark to light.
    expectBars(img, img.height * 3 / 8, false);
    expectRamp(img, img.height - 3, false);
}

TEST_F(LirraTool, SnapshotAppliesTheOrientation) {
    {
        const RgbImage img = snapshot("rotated.png", {"--orientation", "rotate-180"});
        expectBars(img, img.height - img.height * 3 / 8, true);
        expectRamp(img, 2, true);
    }
    {
        const RgbImage img = snapshot("mirrored.png", {"--orientation", "mirror"});
        expectBars(img, img.height * 3 / 8, true);
        expectRamp(img, img.height - 3, true);
    }
    {
        const RgbImage img = snapshot("flipped.png", {"--orientation", "flip"});
        expectBars(img, img.height - img.height * 3 / 8, false);
        expectRamp(img, 2, false);
    }
}

TEST_F(LirraTool, SnapshotFollowsBrightness) {
    const RgbImage plain = snapshot("plain.png");
    const RgbImage bright = snapshot("bright.png", {"--set", "brightness=10"});
    const RgbImage dark = snapshot("dark.png", {"--set", "brightness=-10"});
    const int y = plain.height * 3 / 8;
    const int blackX = 15 * plain.width / 16;
    const int whiteX = plain.width / 16;
    const int greyX = plain.width / 2;
    const int rampY = plain.height - 3;
    // The black bar lifts with brightness, the white one darkens without it.
    EXPECT_LT(plain.mean(blackX, y).g, 10);
    EXPECT_GT(bright.mean(blackX, y).g, 50);
    EXPECT_GT(plain.mean(whiteX, y).g, 245);
    EXPECT_LT(dark.mean(whiteX, y).g, 205);
    // Mid grey moves both ways.
    EXPECT_GT(bright.mean(greyX, rampY).g, plain.mean(greyX, rampY).g + 40);
    EXPECT_LT(dark.mean(greyX, rampY).g, plain.mean(greyX, rampY).g - 40);
}

TEST_F(LirraTool, StreamRecordsY4mAndSnapshots) {
    const std::string video = dir.file("clip.y4m");
    const std::string png = dir.file("last.png");
    const ProcessResult r =
        tool({"stream", "--seconds", "1", "--isp-scale", "1/8", "--record", video, "--snapshot", png}, oneStock());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "to " + video)) << r.out;
    EXPECT_TRUE(contains(r.out, "written to " + png)) << r.out;

    std::ifstream in(video, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto headerEnd = data.find('\n');
    ASSERT_NE(headerEnd, std::string::npos);
    const std::string header = data.substr(0, headerEnd);
    EXPECT_EQ(header.rfind("YUV4MPEG2 W480 H270 F30:1 Ip A1:1 C420mpeg2", 0), 0u) << header;
    const std::size_t w = 480, h = 270, frameBytes = 6 + w * h * 3 / 2;
    const std::size_t body = data.size() - headerEnd - 1;
    ASSERT_GT(body, 0u);
    ASSERT_EQ(body % frameBytes, 0u);
    EXPECT_GE(body / frameBytes, 5u);
    // First frame: planar Y, then Cb, then Cr (converted from NV12's
    // interleaved chroma). The yellow bar: Y 210, Cb 16, Cr 146.
    const std::size_t frame = headerEnd + 1;
    ASSERT_EQ(data.substr(frame, 6), "FRAME\n");
    const auto* y = reinterpret_cast<const unsigned char*>(data.data() + frame + 6);
    const auto* cb = y + w * h;
    const auto* cr = cb + (w / 2) * (h / 2);
    const std::size_t row = h * 3 / 8, yellowX = 3 * w / 16;
    EXPECT_NEAR(y[row * w + yellowX], 210, 2);
    EXPECT_NEAR(cb[(row / 2) * (w / 2) + yellowX / 2], 16, 2);
    EXPECT_NEAR(cr[(row / 2) * (w / 2) + yellowX / 2], 146, 2);

    const RgbImage img = readPng(png);
    EXPECT_EQ(img.width, 480);
    expectBars(img, img.height * 3 / 8, false);
}

// ---------------------------------------------------------------------------
// Conventions: exit statuses, version, usage errors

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
    const json j = json::parse(r.out);
    ASSERT_EQ(j.size(), 5u);
    std::set<std::string> seen;
    for (const auto& e : j) {
        const std::string state = e.at("state");
        ASSERT_EQ(codes.count(state), 1u) << state;
        EXPECT_EQ(e.at("state_code"), codes.at(state)) << e.dump();
        seen.insert(state);
    }
    EXPECT_EQ(seen.size(), 5u);
}

TEST_F(LirraTool, VersionComesFromTheHeader) {
    const ProcessResult r = tool({"--version"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(lines(r.out).at(0), std::string("lirra ") + LIRRA_BRIDGE_VERSION_STRING) << r.out;
    const ProcessResult help = tool({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(contains(help.out, std::string("lirra ") + LIRRA_BRIDGE_VERSION_STRING)) << help.out;
    EXPECT_TRUE(contains(help.out, "exec")) << help.out;
}

// Every usage error exits with 2, says what is wrong on stderr and never
// reaches the camera.
TEST_F(LirraTool, UsageErrorsExitWithTwoBeforeAnyBoot) {
    const std::string unreadable = dir.file("no-such-tuning.bin");
    struct Case {
        std::vector<std::string> args;
        std::string message;   // part of stderr
        bool scenario = true;  // append --scenario with one stock camera
    };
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
        {{"view", "--isp-scale", "4/3"}, "bad ISP scale"},
        {{"view", "--orientation", "sideways"}, "--orientation"},
        {{"view", "--port", "70000"}, "bad port 70000"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = c.scenario ? tool(c.args, oneStock()) : tool(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        ASSERT_TRUE(r.exited) << shown;
        EXPECT_EQ(r.exitCode, 2) << shown << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << shown << "\n" << r.err;
        EXPECT_FALSE(contains(r.out, "Opening camera")) << shown << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, "View the camera at")) << shown << "\n" << r.out;
    }
}

TEST_F(LirraTool, RuntimeFailuresExitWithOne) {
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
    const ProcessResult none = tool({"stream", "--seconds", "1"}, simScenario({}));
    EXPECT_EQ(none.exitCode, 1);
}

TEST_F(LirraTool, SizeChoosesTheIspScale) {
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
    EXPECT_EQ(header.rfind("YUV4MPEG2 W1280 H720 ", 0), 0u) << header;
}

TEST_F(LirraTool, StreamJsonIsOneObjectPerLine) {
    const ProcessResult r = tool(
        {"stream", "--seconds", "2", "--size", "480x270", "--json", "--snapshot", dir.file("json.png")}, oneStock());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::map<std::string, int> types;
    json closed, lastStatus;
    for (const auto& line : lines(r.out)) {
        json j;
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
    EXPECT_GT(closed.at("frames").get<long long>(), 0);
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
        std::vector<std::string> argv = {kTool};
        argv.insert(argv.end(), command.begin(), command.end());
        argv.insert(argv.end(), {"--scenario", scenario});
        Process p(argv, {{"LIRRA_SIM_SCENARIO", std::nullopt}});
        ASSERT_TRUE(p.waitForOutput(
            [](const std::string& out) { return contains(out, "walking it to the ROM bootloader"); }, kTimeout));
        p.sendSignal(SIGINT);
        const ProcessResult r = p.wait(kTimeout);
        ASSERT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "stopping once the boot is over")) << r.err;
        EXPECT_TRUE(contains(r.out, "Closed camera " + kStockId + " (stopped during the boot)")) << r.out;
        EXPECT_FALSE(contains(r.out, "Recorded")) << r.out;
        EXPECT_FALSE(std::ifstream(video).good()) << video << " exists";
    }
}

// ---------------------------------------------------------------------------
// lirra view: the capture options of stream, seen through the viewer's API

namespace {

// A running 'lirra view --port 0' and its API at the printed address.
class Viewer {
public:
    explicit Viewer(const std::vector<std::string>& argv) : process_(argv, {{"LIRRA_SIM_SCENARIO", std::nullopt}}) {}

    // Waits until stdout holds 'text' (the address is printed before it).
    bool waitFor(const std::string& text) {
        return process_.waitForOutput(
            [&](const std::string& out) {
                out_ = out;
                return contains(out, text);
            },
            kTimeout);
    }
    const std::string& out() const { return out_; }

    // GET of an API path; null when the viewer does not answer 200.
    json get(const std::string& path) {
        static const std::string marker = "View the camera at http://127.0.0.1:";
        const auto at = out_.find(marker);
        if (at == std::string::npos) return nullptr;
        const auto portEnd = out_.find('/', at + marker.size());
        const int port = std::stoi(out_.substr(at + marker.size(), portEnd - at - marker.size()));
        const auto tokenAt = out_.find("token=", portEnd) + 6;
        const std::string token = out_.substr(tokenAt, out_.find('\n', tokenAt) - tokenAt);
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        const auto res = client.Get(path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + token);
        if (!res || res->status != 200) return nullptr;
        return json::parse(res->body, nullptr, false);
    }

    ProcessResult stop() {
        process_.sendSignal(SIGINT);
        return process_.wait(kTimeout);
    }

private:
    Process process_;
    std::string out_;
};

}  // namespace

// view opens with the size, orientation, controls and regions of the
// command line: the exposure region reaches the camera on the sensor with
// the orientation undone, after the control record; the panel starts from
// the starting record with --set on top.
TEST_F(LirraTool, ViewTakesTheCaptureOptionsOfStream) {
    const std::string scenario = dir.write("view.json", oneStock());
    Viewer viewer({kTool, "view", "--port", "0", "--size", "480x270", "--orientation", "mirror", "--exposure-region",
                   "0.125,0.125,0.25,0.25", "--set", "brightness=3", "--scenario", scenario});
    ASSERT_TRUE(viewer.waitFor("first frame: 480x270 NV12")) << viewer.out();

    const json state = viewer.get("/api/state");
    ASSERT_TRUE(state.is_object()) << state.dump();
    EXPECT_EQ(state.at("orientation"), 2);
    EXPECT_EQ(state.at("values").at("brightness"), 3);
    EXPECT_EQ(state.at("values").at("exposure_us"), 10000);  // the header's starting record

    // Bounded polling: the region follows the record once a frame came.
    json region, journal;
    int regionAt = -1, recordAt = -1;
    for (int i = 0; i < 200 && regionAt < 0; ++i) {
        journal = viewer.get("/api/sim/journal");
        for (std::size_t m = 0; journal.is_array() && m < journal.size(); ++m)
            for (const auto& c : journal[m]) {
                if (c.at("command") == "setAutoExposureRegion" && regionAt < 0) {
                    region = c;
                    regionAt = static_cast<int>(m);
                }
                if (c.at("command") == "setAutoExposureEnable" && recordAt < 0) recordAt = static_cast<int>(m);
            }
        if (regionAt < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(regionAt, 0) << journal.dump();
    EXPECT_EQ(region.at("args"), json({2400, 270, 960, 540}));
    // The control record (the worker's first, complete message) came first.
    ASSERT_GE(recordAt, 0) << journal.dump();
    EXPECT_LT(recordAt, regionAt) << journal.dump();

    const ProcessResult r = viewer.stop();
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Closed camera " + kStockId)) << r.out;
}

TEST_F(LirraTool, ViewFailuresExitWithOne) {
    const std::string none = dir.write("none.json", simScenario({}));
    Viewer viewer({kTool, "view", "--port", "0", "--scenario", none});
    ASSERT_TRUE(viewer.waitFor("View the camera at")) << viewer.out();
    // The page keeps showing the failure until a stop.
    const ProcessResult r = viewer.stop();
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "lirra: no camera found\n");
}

// ---------------------------------------------------------------------------
// lirra exec

TEST_F(LirraTool, ExecRunsAPlainHostOnTheSimulatedCameraModeCamera) {
    const ProcessResult r =
        tool({"exec", "--scenario", dir.write("exec.json", oneStock()), "--", MINIMAL_HOST_PATH, "1"});
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The stock-firmware walk needs the USB view that exec arranged.
    EXPECT_TRUE(contains(r.out, "walking it to the ROM bootloader")) << r.out;
    EXPECT_TRUE(contains(r.out, "frames of 1280x720")) << r.out;
}

// The programs run here are built with the project (sanitizer builds pass
// their runtime on to the program through the preload list, which only an
// instrumented program takes).
TEST_F(LirraTool, ExecEndsWithTheProgramsStatus) {
    // The scenario reaches the program: no cameras, so the host fails with
    // its own status and message.
    const ProcessResult none =
        tool({"exec", "--scenario", dir.write("none.json", simScenario({})), "--", MINIMAL_HOST_PATH, "1"});
    ASSERT_TRUE(none.exited) << "signal " << none.signal;
    EXPECT_EQ(none.exitCode, 1) << none.out << none.err;
    EXPECT_TRUE(contains(none.err, "minimal_host: no camera to open")) << none.err;

    const ProcessResult missing = tool({"exec", "--", dir.file("no-such-program")});
    ASSERT_TRUE(missing.exited);
    EXPECT_EQ(missing.exitCode, 127);
    EXPECT_TRUE(contains(missing.err, "cannot run " + dir.file("no-such-program"))) << missing.err;
    const std::string notExecutable = dir.write("plain.txt", "not a program");
    const ProcessResult refused = tool({"exec", "--", notExecutable});
    EXPECT_EQ(refused.exitCode, 126) << refused.err;
}

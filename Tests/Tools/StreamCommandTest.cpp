// lirra stream, snapshot and demo: the walk, telemetry, errors, controls,
// Ctrl-C, recordings and the pictures written.
#include "ToolCommandFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <httplib.h>

#include <signal.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "LirraBridge.h"

using namespace lirra::test;
using nlohmann::json;

// Runs the lirra tool as a child process on simulated cameras and judges it from outside, by its
// stdout, stderr, exit status and the files it leaves. Most tests build a scenario, pass it
// through the fixture's tool() or snapshot(), which block until the child ends, and then search
// the captured text or sample pixels of the PNG. The signal test drives a Process itself, because
// it has to act while the child is still running. Failed opens and a lost camera must end in
// status 1 with one line on stderr, while progress and boot messages belong on stdout.
TEST_F(LirraTool, StreamWalksTheStockCameraAndShowsTelemetry) {
    const ProcessResult r = tool({"stream", "--seconds", "2", "--isp-scale", "1/8", "--set", "auto_exposure=0", "--set",
                                  "exposure_us=12345", "--set", "iso=640", "--set", "brightness=3", "--autofocus",
                                  "--focus-region", "0.4,0.4,0.2,0.2", "--exposure-region", "0.25,0.25,0.5,0.5"},
                                 oneStock());
    // A child that was killed or timed out keeps exitCode at -1, so this check comes first and
    // separates a crash or hang from a failing status.
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Boot log lines, live and in order.
    const std::vector<std::string> order = {"Opening the first camera that can be opened ...",
                                            "camera " + kStockId + " chosen: the first listed that can be opened",
                                            "first-generation R5 in camera mode - walking it to the ROM bootloader",
                                            "bootloader reached - requesting USB ROM boot",
                                            "ROM bootloader reached - handing off to depthai",
                                            "target: legacy R5 - booting firmware into VPU RAM",
                                            "XLink handshake ok",
                                            "first frame: 480x270 NV12",
                                            "frames ",
                                            "Closed camera " + kStockId};
    // Each search starts where the previous text was found, so a text that occurs only earlier in
    // the output counts as missing. Other lines may stand between the expected ones.
    std::size_t at = 0;
    for (const auto& text : order) {
        const auto pos = r.out.find(text, at);
        ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << text << "\n" << r.out;
        at = pos;
    }
    // Not a terminal: plain status lines, no in-place refresh.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.out.find("\033["), std::string::npos);
    // One single line has to carry all the fields; fields scattered over several lines do not
    // count.
    bool statusLine = false;
    for (const auto& line : lines(r.out))
        if (line.rfind("[", 0) == 0 && contains(line, " s] frames ") && contains(line, " fps") &&
            contains(line, "latency ") && contains(line, "exposure ") && contains(line, "ISO ") &&
            contains(line, "lens ") && contains(line, " K"))
            statusLine = true;
    EXPECT_TRUE(statusLine) << r.out;
    // The manual exposure reached the camera and came back in the telemetry.
    std::string last;
    // Keeps the last matching line. Without a match the string stays empty and the checks below
    // fail.
    for (const auto& line : lines(r.out))
        if (line.rfind("Last telemetry: ", 0) == 0) last = line;
    EXPECT_TRUE(contains(last, "exposure 12345 us")) << last;
    EXPECT_TRUE(contains(last, "ISO 640")) << last;
    EXPECT_TRUE(contains(r.out, "480x270")) << r.out;
    EXPECT_TRUE(contains(r.out, "IMX378")) << r.out;
}

// The stock camera is listed first and can be opened too, so the closing line with the other ID
// shows that --id decided and not the order of the listing.
TEST_F(LirraTool, StreamOpensAnUnbootedCameraById) {
    // The file holds just a word, not real tuning data. What is checked is that the run succeeds
    // and that the tool reports this path.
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

// Four ways an open can fail: an unknown ID, no camera at all, a camera held by another process
// and a fault during the firmware upload. Each block uses its own scenario.
TEST_F(LirraTool, StreamErrorsAreOneLineWithTheLibraryText) {
    {
        const ProcessResult r = tool({"stream", "--id", "NOSUCHCAMERA", "--seconds", "1"}, oneStock());
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        const auto errs = lines(r.err);
        // The count is asserted before errs[0] is read, since indexing an empty vector would be
        // undefined behaviour.
        ASSERT_EQ(errs.size(), 1u) << r.err;
        EXPECT_EQ(errs[0], "lirra: cannot open camera NOSUCHCAMERA: device not found: NOSUCHCAMERA");
        EXPECT_FALSE(contains(r.out, "Closed camera"));
    }
    {
        // An empty scenario has no cameras, and without --id the message has no ID to name.
        // Comparing the whole of stderr also fixes the single trailing newline.
        const ProcessResult r = tool({"stream", "--seconds", "1"}, simScenario({}));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "lirra: no camera found\n");
    }
    {
        const ProcessResult r =
            tool({"stream", "--seconds", "1"}, simScenario({simCamera("1944301031E5F61300", "booted")}));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        // Booted and held by the process that booted it.
        EXPECT_EQ(r.err, "lirra: camera 1944301031E5F61300 is in use by another process\n") << r.err;
    }
    {
        // The fault strikes at the upload, after the walk to the bootloader, so this run has both
        // boot log lines on stdout and an error on stderr.
        const ProcessResult r =
            tool({"stream", "--seconds", "1"},
                 simScenario(
                     {simCamera(kStockId, "camera-mode", {{"faults", {{"uploadFails", "firmware upload broke"}}}})}));
        EXPECT_EQ(r.exitCode, 1);
        const auto errs = lines(r.err);
        ASSERT_EQ(errs.size(), 1u) << r.err;
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // text after the prefix comes from the injected fault and is looked up separately.
        EXPECT_EQ(errs[0].rfind("lirra: cannot open camera " + kStockId + ": ", 0), 0u) << errs[0];
        EXPECT_TRUE(contains(errs[0], "firmware upload broke")) << errs[0];
        // The boot log up to the failure was shown.
        EXPECT_TRUE(contains(r.out, "walking it to the ROM bootloader")) << r.out;
    }
}

TEST_F(LirraTool, BadArgumentsFailBeforeTheCameraIsTouched) {
    // The scenario holds a camera that opens, so a failure below cannot be blamed on a missing
    // one.
    const std::string s = oneStock();
    // Every entry spells out its vector type because the loop deduces an initializer_list, which
    // needs elements of one type. The cases cover an unknown control, values of the wrong kind, a
    // control without a value, two refused scales, a region with three numbers instead of four, an
    // unknown orientation and a snapshot path in a directory that does not exist.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"stream", "--set", "no_such_control=1"},
          std::vector<std::string>{"stream", "--set", "auto_exposure=maybe"},
          std::vector<std::string>{"stream", "--set", "iso=lots"}, std::vector<std::string>{"stream", "--set", "iso"},
          std::vector<std::string>{"stream", "--isp-scale", "3"},
          std::vector<std::string>{"stream", "--isp-scale", "4/3"},
          std::vector<std::string>{"stream", "--focus-region", "0.1,0.2,0.3"},
          std::vector<std::string>{"stream", "--orientation", "sideways"},
          std::vector<std::string>{"stream", "--snapshot", dir.file("missing-dir/x.png")}}) {
        // tool() writes the scenario to a newly numbered file on each call, so the runs do not
        // share one.
        const ProcessResult r = tool(args, s);
        ASSERT_TRUE(r.exited);
        EXPECT_NE(r.exitCode, 0) << args[1] << " " << args[2];
        EXPECT_FALSE(r.err.empty());
        EXPECT_FALSE(contains(r.out, "Opening camera")) << args[1] << " " << args[2] << "\n" << r.out;
    }
    // The message has to name the rejected control and also mention a valid one, white_balance_k,
    // so that the user sees what could have been meant.
    const ProcessResult unknown = tool({"stream", "--set", "no_such_control=1"}, s);
    EXPECT_TRUE(contains(unknown.err, "unknown control 'no_such_control'")) << unknown.err;
    EXPECT_TRUE(contains(unknown.err, "white_balance_k")) << unknown.err;
}

// Switches are given as false, true and 1, the mode as a plain number. The telemetry then has to
// show the manual values that belong to those switches: exposure, ISO, lens position and colour
// temperature.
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

// Ctrl-C, SIGTERM and SIGHUP (the terminal closed) all close the camera the
// same way, in stream and in view: the closing line and status 0.
TEST_F(LirraTool, StopSignalsCloseTheCameraAsCtrlCDoes) {
    // Written once and shared by all five runs. tool() is of no use here, as it returns only after
    // the child has ended and leaves no moment to send a signal.
    const std::string scenario = dir.write("signals.json", oneStock());
    const struct {
        const char* command;
        int signal;
        const char* streaming;  // stdout once lirra_open has returned and the camera streams
    } cases[] = {
        {"stream", SIGINT, " s] frames "},          {"stream", SIGTERM, " s] frames "},
        {"stream", SIGHUP, " s] frames "},          {"view", SIGTERM, "Streaming from camera "},
        {"view", SIGHUP, "Streaming from camera "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + strsignal(c.signal));
        // The scenario variable is removed from the child's environment, as tool() does, so a
        // value set in the developer's shell plays no part.
        std::vector<std::string> args = {kTool, c.command, "--isp-scale", "1/8", "--scenario", scenario};
        // By socket convention port 0 lets the system pick a free port, so the view runs do not
        // depend on a fixed one.
        if (std::string(c.command) == "view") args.insert(args.end(), {"--port", "0"});
        Process p(args, {{"LIRRA_SIM_SCENARIO", std::nullopt}});
        // The signal must not go out before this text appears; an earlier one would test a stop
        // during start-up instead of during streaming. If the wait fails, the test returns here
        // and the Process destructor kills and reaps the child.
        ASSERT_TRUE(p.waitForOutput([&](const std::string& out) { return contains(out, c.streaming); }, kTimeout));
        p.sendSignal(c.signal);
        const ProcessResult r = p.wait(kTimeout);
        // A signal left to its default action would kill the child, so exited would be false and
        // the message would show which signal ended it.
        ASSERT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "Closed camera " + kStockId)) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(LirraTool, ALostCameraEndsTheStreamWithAnErrorAndKeepsWhatWasRecorded) {
    const std::string video = dir.file("lost.y4m");
    const std::string png = dir.file("lost.png");
    // The camera is lost after 10 frames, while --seconds 60 leaves ample time, so the loss ends
    // the run and not the time limit. The 60 seconds also stay below the 120 second kTimeout.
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
    // The loss is reported twice: as the single error on stderr and, here, as a line on stdout
    // where a closing bracket precedes the text.
    EXPECT_TRUE(contains(r.out, "] camera lost: Communication exception")) << r.out;
    EXPECT_TRUE(contains(r.out, "to " + video)) << r.out;
    EXPECT_TRUE(contains(r.out, "written to " + png)) << r.out;
    // Decoding the file shows that the snapshot is a complete picture and not just an announced
    // path.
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

    // Opening gives the same plain message as a scenario without cameras, and the single line
    // leaves no room for a hint.
    const ProcessResult stream = tool({"stream", "--seconds", "1"}, scenario);
    EXPECT_EQ(stream.exitCode, 1);
    const auto errs = lines(stream.err);
    ASSERT_EQ(errs.size(), 1u) << stream.err;
    EXPECT_EQ(errs[0], "lirra: no camera found");

    // Every camera listed: nothing to say.
    const ProcessResult fine = tool({"list"}, oneStock());
    EXPECT_EQ(fine.err, "");
}

// demo gets no scale here and delivers 1280x720. The black bar is sampled at its centre, x = 15 *
// 1280 / 16 = 1200, in row 720 * 3 / 8 = 270.
TEST_F(LirraTool, DemoChangesControlsMidwayAndLeavesASnapshot) {
    const std::string png = dir.file("demo.png");
    const ProcessResult r = tool({"demo", "--seconds", "2", "--snapshot", png}, oneStock());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto change = r.out.find("Changing controls: auto_exposure=0 exposure_us=10000 iso=800 brightness=4");
    ASSERT_NE(change, std::string::npos) << r.out;
    // find returns npos, the largest size_t, for a missing text, so these comparisons fail both
    // when a message comes too late and when it is absent.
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
    // Row 267 of 270 lies in the ramp, which starts at about row 202. The check compares x = 48
    // with x = 432 and wants the right side brighter by more than 100.
    expectRamp(img, img.height - 3, false);
}

TEST_F(LirraTool, SnapshotAppliesTheOrientation) {
    {
        // A half turn reverses both axes. The bars' middle row moves from 101 to 270 - 101 = 169
        // with the colours right to left, and the ramp lands at the top, also reversed.
        const RgbImage img = snapshot("rotated.png", {"--orientation", "rotate-180"});
        expectBars(img, img.height - img.height * 3 / 8, true);
        expectRamp(img, 2, true);
    }
    {
        // Mirroring swaps left and right only, so the rows stay those of the unturned picture and
        // both checks run reversed.
        const RgbImage img = snapshot("mirrored.png", {"--orientation", "mirror"});
        expectBars(img, img.height * 3 / 8, true);
        expectRamp(img, img.height - 3, true);
    }
    {
        // Flipping swaps top and bottom only: new rows, but the usual left to right order.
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
    // Bar centres at 480 pixels width: the black bar, last of eight, at x = 450 and the white one,
    // first, at x = 30.
    const int blackX = 15 * plain.width / 16;
    const int whiteX = plain.width / 16;
    const int greyX = plain.width / 2;
    const int rampY = plain.height - 3;
    // The black bar lifts with brightness, the white one darkens without it.
    EXPECT_LT(plain.mean(blackX, y).g, 10);
    // Green stands for all three channels, since black, white and the ramp are neutral. The limits
    // leave a margin and do not fix the exact gain per brightness step.
    EXPECT_GT(bright.mean(blackX, y).g, 50);
    EXPECT_GT(plain.mean(whiteX, y).g, 245);
    EXPECT_LT(dark.mean(whiteX, y).g, 205);
    // Mid grey moves both ways.
    EXPECT_GT(bright.mean(greyX, rampY).g, plain.mean(greyX, rampY).g + 40);
    // The middle of the ramp has room in both directions, unlike black and white, where one
    // direction is cut off at the end of the range.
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
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration. Binary mode matters because the frames are raw bytes.
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto headerEnd = data.find('\n');
    ASSERT_NE(headerEnd, std::string::npos);
    const std::string header = data.substr(0, headerEnd);
    // Only the start of the header is compared, so further parameters may follow.
    EXPECT_EQ(header.rfind("YUV4MPEG2 W480 H270 F30:1 Ip A1:1 C420mpeg2", 0), 0u) << header;
    // A frame is the 6 bytes of "FRAME\n" plus 12 bits per pixel: 6 + 480 * 270 * 3 / 2 = 194406
    // bytes.
    const std::size_t w = 480, h = 270, frameBytes = 6 + w * h * 3 / 2;
    const std::size_t body = data.size() - headerEnd - 1;
    ASSERT_GT(body, 0u);
    // A remainder would mean a truncated last frame or stray bytes between frames.
    ASSERT_EQ(body % frameBytes, 0u);
    // One second at 30 fps could give about 30 frames; asking for five keeps the test steady on a
    // slow machine.
    EXPECT_GE(body / frameBytes, 5u);
    // First frame: planar Y, then Cb, then Cr (converted from NV12's
    // interleaved chroma). The yellow bar: Y 210, Cb 16, Cr 146.
    const std::size_t frame = headerEnd + 1;
    ASSERT_EQ(data.substr(frame, 6), "FRAME\n");
    // Read as unsigned char, because a luma of 210 would be negative where char is signed. The
    // pointers refer into data, which has to stay unchanged while they are used.
    const auto* y = reinterpret_cast<const unsigned char*>(data.data() + frame + 6);
    const auto* cb = y + w * h;
    const auto* cr = cb + (w / 2) * (h / 2);
    // Row 101 and x = 90, the centre of the second bar, in full luma resolution.
    const std::size_t row = h * 3 / 8, yellowX = 3 * w / 16;
    EXPECT_NEAR(y[row * w + yellowX], 210, 2);
    // Chroma has half the resolution both ways, so the sample is at row 50, column 45 of a plane
    // 240 wide: index 50 * 240 + 45 = 12045. Swapped chroma planes would show up here as 146
    // instead of 16.
    EXPECT_NEAR(cb[(row / 2) * (w / 2) + yellowX / 2], 16, 2);
    EXPECT_NEAR(cr[(row / 2) * (w / 2) + yellowX / 2], 146, 2);

    const RgbImage img = readPng(png);
    EXPECT_EQ(img.width, 480);
    expectBars(img, img.height * 3 / 8, false);
}

// lirra view through its API with the capture options of stream, and lirra
// exec running other programs on the simulated camera.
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

// ---------------------------------------------------------------------------
// lirra view: the capture options of stream, seen through the viewer's API

namespace {

// A running 'lirra view --port 0' and its API at the printed address.
class Viewer {
public:
    explicit Viewer(const std::vector<std::string>& argv, std::map<std::string, std::optional<std::string>> env = {})
        : process_(argv, withoutScenarioVariable(std::move(env))) {}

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
        const auto res = call("GET", path);
        if (!res || res->status != 200) return nullptr;
        return json::parse(res->body, nullptr, false);
    }

    // A request with the printed token (as header) to the printed address.
    httplib::Result call(const std::string& method, const std::string& path, const std::string& body = "") {
        static const std::string marker = "View the camera at http://127.0.0.1:";
        const auto at = out_.find(marker);
        if (at == std::string::npos) return httplib::Result(nullptr, httplib::Error::Connection);
        const auto portEnd = out_.find('/', at + marker.size());
        const int port = std::stoi(out_.substr(at + marker.size(), portEnd - at - marker.size()));
        const auto tokenAt = out_.find("token=", portEnd) + 6;
        const std::string token = out_.substr(tokenAt, out_.find('\n', tokenAt) - tokenAt);
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        const httplib::Headers headers = {{"X-Lirra-Token", token}};
        if (method == "POST") return client.Post(path, headers, body, "application/json");
        return client.Get(path, headers);
    }

    ProcessResult stop() {
        process_.sendSignal(SIGINT);
        return process_.wait(kTimeout);
    }

private:
    static std::map<std::string, std::optional<std::string>> withoutScenarioVariable(
        std::map<std::string, std::optional<std::string>> env) {
        env["LIRRA_SIM_SCENARIO"] = std::nullopt;
        return env;
    }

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
    ASSERT_TRUE(viewer.waitFor("The page shows why until the viewer is stopped")) << viewer.out();
    const ProcessResult r = viewer.stop();
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "lirra: no camera found\n");
}

// Once the library reports the camera lost, a control change, the autofocus
// trigger and a snapshot fail at once with its text; the viewer then ends
// with status 1.
TEST_F(LirraTool, ViewRefusesChangesOnceTheCameraIsLost) {
    const std::string scenario = dir.write(
        "lost.json", simScenario({simCamera(kStockId, "camera-mode", {{"faults", {{"lostAfterFrames", 20}}}})}));
    // The close after a loss would otherwise wait for a crash dump.
    Viewer viewer({kTool, "view", "--port", "0", "--isp-scale", "1/8", "--scenario", scenario},
                  {{"DEPTHAI_CRASHDUMP_TIMEOUT", "0"}});
    ASSERT_TRUE(viewer.waitFor("] camera lost: ")) << viewer.out();
    const struct {
        const char* method;
        const char* path;
        const char* body;
    } requests[] = {
        {"POST", "/api/controls", R"({"brightness": 4})"},
        {"POST", "/api/autofocus", "{}"},
        {"POST", "/api/region", R"({"kind": "exposure", "x": 0.5, "y": 0.5, "w": 0.1, "h": 0.1})"},
        {"GET", "/snapshot.png", ""},
    };
    for (const auto& rq : requests) {
        SCOPED_TRACE(rq.path);
        const auto res = viewer.call(rq.method, rq.path, rq.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 409) << res->body;
        EXPECT_TRUE(
            contains(json::parse(res->body, nullptr, false).value("error", ""), "camera lost: Communication exception"))
            << res->body;
    }
    EXPECT_EQ(viewer.get("/api/state").at("values").at("brightness"), 0);
    const ProcessResult r = viewer.stop();
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "camera lost: Communication exception")) << r.err;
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
    EXPECT_TRUE(contains(none.err, "minimal_host: cannot open a camera: ")) << none.err;

    const ProcessResult missing = tool({"exec", "--", dir.file("no-such-program")});
    ASSERT_TRUE(missing.exited);
    EXPECT_EQ(missing.exitCode, 127);
    EXPECT_TRUE(contains(missing.err, "cannot run " + dir.file("no-such-program"))) << missing.err;
    const std::string notExecutable = dir.write("plain.txt", "not a program");
    const ProcessResult refused = tool({"exec", "--", notExecutable});
    EXPECT_EQ(refused.exitCode, 126) << refused.err;
}

// The stream command run in process on the simulated bus: what reached the
// camera, read from its control journal. Region flags are given on the
// picture as shown; the camera must receive them on the sensor (orientation
// undone) and only after the control record, which would otherwise undo them.
#include "Commands.hpp"
#include "Console.hpp"
#include "ExitStatus.hpp"

#include "lirra/sim/Simulator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using lirra::sim::ControlCommand;
using lirra::sim::ControlMessage;

namespace {

// Opens by MX id from USB ROM boot: no stock-firmware walk, so no USB view
// is needed in this process.
const std::string kCam = "14442C10D13EABCE00";

void loadOneCamera() {
    lirra::sim::loadScenario(R"({"timeScale":0.01,"cameras":[{"mxid":")" + kCam +
                             R"(","name":"1.3","state":"unbooted","sensor":"IMX378","latencyMs":5}]})");
}

int streamFewFrames(lirra::tool::StreamRequest rq) {
    rq.id = kCam;
    rq.size = "480x270";
    rq.frames = 3;
    lirra::tool::Console console(false);
    return lirra::tool::runStream(rq, console);
}

// Index of the first message holding the named command, or -1.
int find(const std::vector<ControlMessage>& journal, const std::string& command, ControlCommand* found = nullptr) {
    for (std::size_t i = 0; i < journal.size(); ++i)
        for (const auto& c : journal[i])
            if (c.command == command) {
                if (found != nullptr) *found = c;
                return static_cast<int>(i);
            }
    return -1;
}

}  // namespace

// On the 3840x2160 sensor, the picture region 0.125,0.125,0.25,0.25 is
// 480,270 960x540; each orientation moves it to the mirrored place.
TEST(ToolRegions, ExposureRegionReachesTheSensorWithTheOrientationUndone) {
    struct Case {
        const char* orientation;
        long long x, y;
    };
    for (const Case& c : {Case{"normal", 480, 270}, Case{"rotate-180", 2400, 1350}, Case{"mirror", 2400, 270},
                          Case{"flip", 480, 1350}}) {
        SCOPED_TRACE(c.orientation);
        loadOneCamera();
        lirra::tool::StreamRequest rq;
        rq.orientation = c.orientation;
        rq.exposureRegion = "0.125,0.125,0.25,0.25";
        ASSERT_EQ(streamFewFrames(rq), lirra::tool::kExitOk);

        const auto journal = lirra::sim::controlJournal(kCam);
        ControlCommand region;
        const int regionAt = find(journal, "setAutoExposureRegion", &region);
        ASSERT_GE(regionAt, 0);
        EXPECT_EQ(region.args, (std::vector<long long>{c.x, c.y, 960, 540}));
        // The control record (the worker's first, complete message) came first.
        const int recordAt = find(journal, "setAutoExposureEnable");
        ASSERT_GE(recordAt, 0);
        EXPECT_LT(recordAt, regionAt);
    }
}

// A focus region switches autofocus to AUTO and sweeps; sent after the
// record, nothing the tool sends afterwards sets another focus mode.
TEST(ToolRegions, FocusRegionIsNotUndoneByTheControlRecord) {
    loadOneCamera();
    lirra::tool::StreamRequest rq;
    rq.orientation = "mirror";
    rq.focusRegion = "0,0,0.5,0.5";
    rq.autofocus = true;
    ASSERT_EQ(streamFewFrames(rq), lirra::tool::kExitOk);

    const auto journal = lirra::sim::controlJournal(kCam);
    ControlCommand region;
    const int regionAt = find(journal, "setAutoFocusRegion", &region);
    ASSERT_GE(regionAt, 0);
    EXPECT_EQ(region.args, (std::vector<long long>{1920, 0, 1920, 1080}));
    const int recordAt = find(journal, "setAutoExposureEnable");
    ASSERT_GE(recordAt, 0);
    EXPECT_LT(recordAt, regionAt);
    // The last focus mode the camera received is the region's AUTO.
    int lastMode = -1;
    for (const auto& message : journal)
        for (const auto& c : message)
            if (c.command == "setAutoFocusMode") lastMode = static_cast<int>(c.args.at(0));
    EXPECT_EQ(lastMode, 1);
    // The explicit --autofocus trigger followed the region.
    int triggers = 0;
    for (std::size_t i = static_cast<std::size_t>(regionAt); i < journal.size(); ++i)
        for (const auto& c : journal[i]) triggers += c.command == "setAutoFocusTrigger";
    EXPECT_EQ(triggers, 2);
}

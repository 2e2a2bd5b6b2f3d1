// What lirra view answers to single requests, in process: control values
// checked against the control table before anything changes, snapshots
// apart from the controls, and a lost camera.
#include "ControlTable.hpp"
#include "ViewServerFixture.hpp"

#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace lirra::test::viewserver;
using lirra::tool::ControlKind;
using lirra::tool::ToolControl;

// Every control with its range: the values just outside it are refused with
// 400, the control's name and its range, and the stored record stays as it
// was; the ends of the range are taken.
TEST_F(ViewServerTest, ControlValuesOutsideTheirRangeAreRefusedAndChangeNothing) {
    session.controls = lirra::tool::startingControls();
    start();
    for (const ToolControl& c : lirra::tool::toolControls()) {
        SCOPED_TRACE(c.name);
        for (const long long v : {static_cast<long long>(c.lo) - 1, static_cast<long long>(c.hi) + 1}) {
            lirra_controls before{};
            {
                std::lock_guard<std::mutex> lock(session.mutex);
                before = session.controls;
            }
            const std::string answer = post("/api/controls", nlohmann::json{{c.name, v}}.dump());
            EXPECT_EQ(statusOf(answer), 400) << answer;
            const auto body = nlohmann::json::parse(bodyOf(answer), nullptr, false);
            EXPECT_EQ(body.value("error", ""), lirra::tool::controlValueRefusal(c, std::to_string(v)));
            std::lock_guard<std::mutex> lock(session.mutex);
            EXPECT_EQ(std::memcmp(&session.controls, &before, sizeof before), 0);
        }
        for (const long long v : {static_cast<long long>(c.lo), static_cast<long long>(c.hi)}) {
            const nlohmann::json value = c.kind == ControlKind::Switch ? nlohmann::json(v != 0) : nlohmann::json(v);
            const std::string answer = post("/api/controls", nlohmann::json{{c.name, value}}.dump());
            EXPECT_EQ(statusOf(answer), 200) << answer;
            std::lock_guard<std::mutex> lock(session.mutex);
            EXPECT_EQ(lirra::tool::controlValue(session.controls, c), v);
        }
    }
}

// Snapshots have threads of their own: with as many snapshots held as may
// run (no frame comes, so they wait), another is refused at once and the
// controls and the state still answer; the held snapshots then finish with
// the next frame.
TEST_F(ViewServerTest, SnapshotsNeverHoldUpTheControls) {
    view::ServerLimits limits;
    limits.snapshotWait = 120s;  // held until the test feeds a frame
    start(limits);
    const std::string snapshotRequest =
        "GET /snapshot.png?token=" + kToken + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n";
    std::vector<std::unique_ptr<RawSocket>> held;
    for (std::size_t i = 0; i < limits.maxSnapshots; ++i) {
        held.push_back(std::make_unique<RawSocket>(port));
        ASSERT_TRUE(held.back()->send(snapshotRequest));
    }
    const auto deadline = Clock::now() + 20s;
    while (frames.stats().snapshotsWaiting < static_cast<int>(limits.maxSnapshots) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(frames.stats().snapshotsWaiting, static_cast<int>(limits.maxSnapshots));

    const std::string refused = request(snapshotRequest);
    EXPECT_EQ(statusOf(refused), 503) << refused;
    const struct {
        const char* what;
        std::string answer;
        int status;
    } answers[] = {
        {"a control change", post("/api/controls", R"({"brightness": 5})"), 200},
        {"the state", get("/api/state?token=" + kToken), 200},
        {"the autofocus trigger (no camera here)", post("/api/autofocus", "{}"), 409},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.what);
        EXPECT_EQ(statusOf(a.answer), a.status) << a.answer;
    }
    EXPECT_EQ(session.controls.brightness, 5);
    // The snapshots were still waiting all along.
    EXPECT_EQ(frames.stats().snapshotsWaiting, static_cast<int>(limits.maxSnapshots));

    feed(64, 32);
    for (auto& s : held) {
        const std::string answer = s->readAll(30s);
        EXPECT_EQ(statusOf(answer), 200) << answer.substr(0, 200);
        EXPECT_EQ(bodyOf(answer).substr(1, 3), "PNG");
    }
}

// After a loss, every change and a snapshot fail at once with the loss's
// text, a snapshot already waiting for a frame included; nothing changes.
TEST_F(ViewServerTest, AfterALossChangesAndSnapshotsFailAtOnce) {
    view::ServerLimits limits;
    limits.snapshotWait = 120s;
    start(limits);
    RawSocket waiting(port);
    ASSERT_TRUE(waiting.send("GET /snapshot.png?token=" + kToken + " HTTP/1.1\r\nHost: " + host() +
                             "\r\nConnection: close\r\n\r\n"));
    const auto deadline = Clock::now() + 20s;
    while (frames.stats().snapshotsWaiting < 1 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(frames.stats().snapshotsWaiting, 1);

    const std::string loss = "camera lost: the test pulled the cable";
    session.markLost(loss);
    frames.noMoreFrames();
    const std::string woken = waiting.readAll(30s);
    const struct {
        const char* what;
        std::string answer;
    } answers[] = {
        {"the snapshot that waited", woken},
        {"a control change", post("/api/controls", R"({"brightness": 5})")},
        {"a region", post("/api/region", R"({"kind": "focus", "x": 0.5, "y": 0.5, "w": 0.1, "h": 0.1})")},
        {"the autofocus trigger", post("/api/autofocus", "{}")},
        {"a snapshot", get("/snapshot.png?token=" + kToken)},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.what);
        EXPECT_EQ(statusOf(a.answer), 409) << a.answer;
        EXPECT_EQ(nlohmann::json::parse(bodyOf(a.answer), nullptr, false).value("error", ""), loss);
    }
    EXPECT_EQ(session.controls.brightness, 0);
    // The state still answers.
    EXPECT_EQ(statusOf(get("/api/state?token=" + kToken)), 200);
}

}  // namespace

// What lirra view answers to single requests, in process: the HTTP
// standard's framing rules, control values checked against the control
// table before anything changes, snapshots apart from the controls, and a
// lost camera.
#include "ControlTable.hpp"
#include "ViewServerFixture.hpp"

#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace lirra::test::viewserver;
using lirra::tool::ControlKind;
using lirra::tool::ToolControl;

// Bodies and methods as the HTTP standard has them answered: a body that
// cannot be read is a 400, a transfer coding other than chunked a 501,
// trailers count among the header fields, HEAD is GET without the body and
// a 405 names what the path takes.
TEST_F(ViewServerTest, FramingAndMethodsAreAnsweredAsTheStandardSays) {
    session.controls = lirra::tool::startingControls();
    start();
    const std::string post = "POST /api/controls HTTP/1.1\r\nHost: " + host() + "\r\nX-Lirra-Token: " + kToken +
                             "\r\nContent-Type: application/json\r\nConnection: close\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string body = R"({"brightness": 2})";  // 17 bytes, 0x11
    std::string trailers;
    for (int i = 0; i < 70; ++i) trailers += "X-Trailer-" + std::to_string(i) + ": 1\r\n";
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"a chunked body", chunked + "11\r\n" + body + "\r\n0\r\n\r\n", 200},
        {"chunked in capitals", post + "Transfer-Encoding: CHUNKED\r\n\r\n11\r\n" + body + "\r\n0\r\n\r\n", 200},
        {"a chunk size that is no number", chunked + "zz\r\n" + body + "\r\n0\r\n\r\n", 400},
        {"a chunk longer than its size", chunked + "3\r\n" + body + "\r\n0\r\n\r\n", 400},
        {"a malformed chunk extension", chunked + "11;=\r\n" + body + "\r\n0\r\n\r\n", 400},
        {"a malformed trailer", chunked + "11\r\n" + body + "\r\n0\r\nno colon here\r\n\r\n", 400},
        {"70 trailer fields", chunked + "11\r\n" + body + "\r\n0\r\n" + trailers + "\r\n", 431},
        {"a trailer past the buffer",
         chunked + "11\r\n" + body + "\r\n0\r\nX-Big: " + std::string(30000, 'a') + "\r\n\r\n", 431},
        {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + body, 501},
        {"gzip, then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n11\r\n" + body + "\r\n0\r\n\r\n", 501},
        {"chunked, then gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + body, 501},
        {"chunked beside a length", post + "Content-Length: 17\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawSocket s(port);
        ASSERT_TRUE(s.send(c.request));
        const std::string answer = s.readToEnd(10s);
        EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 300);
    }
    EXPECT_EQ(session.controls.brightness, 2);

    // HEAD, then GET on the same connection: the HEAD answer has GET's
    // length and no body, so the GET answer follows it directly.
    const std::string page = get("/");
    ASSERT_EQ(statusOf(page), 200);
    RawSocket s(port);
    ASSERT_TRUE(s.send("HEAD / HTTP/1.1\r\nHost: " + host() + "\r\n\r\nGET /favicon.svg HTTP/1.1\r\nHost: " + host() +
                       "\r\nConnection: close\r\n\r\n"));
    const std::string both = s.readToEnd(10s);
    EXPECT_EQ(statusOf(both), 200) << both;
    EXPECT_NE(both.find("Content-Length: " + std::to_string(bodyOf(page).size()) + "\r\n"), std::string::npos) << both;
    const auto second = both.find("\r\n\r\n") + 4;
    EXPECT_EQ(both.compare(second, 17, "HTTP/1.1 200 OK\r\n"), 0) << both;
    EXPECT_NE(bodyOf(both.substr(second)).find("<svg"), std::string::npos) << both;

    const struct {
        const char* what;
        std::string request;
        int status;
        const char* allow;
    } methods[] = {
        {"HEAD of the state", "HEAD /api/state?token=" + kToken, 200, nullptr},
        {"HEAD of the socket", "HEAD /socket?token=" + kToken, 405, "GET"},
        {"DELETE of the page", "DELETE /", 405, "GET, HEAD"},
        {"GET of the controls", "GET /api/controls?token=" + kToken, 405, "POST"},
    };
    for (const auto& m : methods) {
        SCOPED_TRACE(m.what);
        RawSocket r(port);
        ASSERT_TRUE(r.send(m.request + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n"));
        const std::string answer = r.readToEnd(10s);
        EXPECT_EQ(statusOf(answer), m.status) << answer;
        if (m.allow != nullptr) {
            EXPECT_NE(answer.find("Allow: " + std::string(m.allow) + "\r\n"), std::string::npos);
        }
        if (m.status == 200) {
            EXPECT_EQ(bodyOf(answer), "");
        }
    }
}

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

// What lirra view answers to single requests, in process: control values
// checked against the control table before anything changes.
#include "ControlTable.hpp"
#include "ViewServerFixture.hpp"

#include <cstring>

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

}  // namespace

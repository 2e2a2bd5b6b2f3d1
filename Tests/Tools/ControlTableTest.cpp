// The tool's one control table against the library's own, and what is read
// from it: --set assignments, the starting record, the help, and the
// viewer's panel (its JSON and the page's changes).
#include "ControlPanel.hpp"
#include "ControlSettings.hpp"
#include "ControlTable.hpp"
#include "Options.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using lirra::ControlRole;
using lirra::kControlFields;
using namespace lirra::tool;

// Holds the tool's control table to the library's table and then tests what is built on it. The
// first test compares the two entry by entry, using selectorOf() to find the switch of a group, or
// null if the group has none. Later tests take names, ranges and switches from the tool's table,
// so they rely on that agreement. Records are changed by text assignments or by JSON from the
// panel, and both routes must refuse bad input with std::invalid_argument and leave the record as
// it was.
const char* selectorOf(lirra::ControlGroup group) {
    for (const auto& f : kControlFields)
        if (f.group == group && f.role == ControlRole::Selector) return f.name;
    return nullptr;
}

TEST(ToolControls, TableAgreesWithTheLibraryControlTable) {
    const auto& table = toolControls();
    // Equal sizes make the shared index below valid for both tables. Entries are paired by
    // position, so a new control must go in the same place in both.
    ASSERT_EQ(table.size(), lirra::kControlFieldCount);
    std::set<std::string> names;
    // Sets drop duplicates, so a name or offset used twice leaves fewer than 22 entries at the
    // end.
    std::set<std::size_t> offsets;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& mine = table[i];
        const auto& lib = kControlFields[i];
        SCOPED_TRACE(lib.name);
        names.insert(mine.name);
        offsets.insert(mine.offset);
        EXPECT_STREQ(mine.name, lib.name);
        EXPECT_EQ(mine.offset, lib.offset);
        EXPECT_EQ(mine.kind == ControlKind::Switch, lib.isBool);
        // Limits are compared only for these two rules; under another rule the tool's range is not
        // checked against the library here.
        if (lib.rule == lirra::SendRule::Clamp || lib.rule == lirra::SendRule::CodeOrZero) {
            EXPECT_EQ(mine.lo, lib.lo);
            EXPECT_EQ(mine.hi, lib.hi);
        }
        // Codes are choices (one label each), clamped numbers are ranges.
        if (lib.rule == lirra::SendRule::CodeOrZero) {
            EXPECT_EQ(mine.kind, ControlKind::Choice);
            // Both ends count, hence the + 1: a range of 0..5 needs six labels.
            EXPECT_EQ(mine.choices.size(), static_cast<std::size_t>(mine.hi - mine.lo + 1));
        }
        if (lib.rule == lirra::SendRule::Clamp) {
            EXPECT_EQ(mine.kind, ControlKind::Range);
        }
        switch (lib.role) {
        case ControlRole::Selector:
        case ControlRole::Always: EXPECT_EQ(mine.enabledBy, nullptr); break;
        case ControlRole::WhenSelectorOn:
        case ControlRole::WhenSelectorOff:
            // Needed before the comparison, because EXPECT_STREQ takes two null pointers as equal
            // and would pass if the group had no selector either.
            ASSERT_NE(mine.enabledBy, nullptr);
            EXPECT_STREQ(mine.enabledBy, selectorOf(lib.group));
            EXPECT_EQ(mine.enabledWhen, lib.role == ControlRole::WhenSelectorOn);
            break;
        }
        // Compares addresses: the lookup must return the table's own entry, not a copy or an
        // earlier entry with the same name.
        EXPECT_EQ(findToolControl(mine.name), &mine);
    }
    EXPECT_EQ(names.size(), 22u);
    EXPECT_EQ(offsets.size(), 22u);
    EXPECT_EQ(findToolControl("no_such_control"), nullptr);
}

TEST(ToolControls, StartingRecordIsTheHeadersAllAutomaticRecord) {
    // The starting record LirraBridge.h recommends to hosts.
    const std::map<std::string, long long> expected = {
        {"auto_exposure", 1}, {"exposure_us", 10000},    {"iso", 400},
        {"af_mode", 3},       {"lens_position", 128},    {"af_lens_max", 255},
        {"awb_mode", 1},      {"white_balance_k", 5000}, {"anti_banding", 3}};
    const lirra_controls c = startingControls();
    for (const auto& f : toolControls()) {
        const auto it = expected.find(f.name);
        EXPECT_EQ(controlValue(c, f), it == expected.end() ? 0 : it->second) << f.name;
    }
}

TEST(ToolControls, ManualFieldsAreEnabledOnlyWhenTheirAutomaticSwitchIsOff) {
    lirra_controls c;
    // All switches start off, so only auto_exposure, set next, decides the results below.
    std::memset(&c, 0, sizeof c);
    c.auto_exposure = true;
    const auto& exposure = *findToolControl("exposure_us");
    const auto& compensation = *findToolControl("exposure_compensation");
    // The two fields hang on the same switch in opposite ways: exposure_us is usable while it is
    // off, exposure_compensation while it is on. Flipping it must swap both answers.
    EXPECT_FALSE(controlEnabled(c, exposure));
    EXPECT_TRUE(controlEnabled(c, compensation));
    c.auto_exposure = false;
    EXPECT_TRUE(controlEnabled(c, exposure));
    EXPECT_FALSE(controlEnabled(c, compensation));
    EXPECT_TRUE(controlEnabled(c, *findToolControl("brightness")));
}

TEST(ToolControls, HelpGivesRangesCodesAndTheSwitch) {
    // One sample for each form of help: a switch has its label alone, a range adds its limits, a
    // choice lists its codes, and a dependent control ends with the switch value it needs.
    const std::map<std::string, std::string> expected = {
        {"auto_exposure", "automatic exposure"},
        {"exposure_us", "exposure time (us), 1..33000 (used while auto_exposure=0)"},
        {"exposure_compensation", "compensation, -9..9 (used while auto_exposure=1)"},
        {"anti_banding", "0 off, 1 50 Hz, 2 60 Hz, 3 auto"},
        {"awb_mode",
         "1 auto, 2 incandescent, 3 fluorescent, 4 warm fluorescent, 5 daylight, 6 cloudy daylight, 7 twilight, "
         "8 shade (used while manual_white_balance=0)"},
    };
    for (const auto& [name, help] : expected) EXPECT_EQ(controlHelp(*findToolControl(name)), help);
}

TEST(ToolControls, AssignmentsSetEachField) {
    lirra_controls c = startingControls();
    applyAssignment(c, "auto_exposure=false");
    applyAssignment(c, "ae_lock=1");
    applyAssignment(c, "manual_focus=true");
    applyAssignment(c, "awb_lock=0");
    applyAssignment(c, "exposure_us=20000");
    applyAssignment(c, "iso=800");
    applyAssignment(c, "brightness=-4");
    applyAssignment(c, "white_balance_k=12000");
    // Blanks around the name and the value are ignored.
    applyAssignment(c, " saturation = 7 ");
    EXPECT_FALSE(c.auto_exposure);
    EXPECT_TRUE(c.ae_lock);
    EXPECT_TRUE(c.manual_focus);
    EXPECT_FALSE(c.awb_lock);
    EXPECT_EQ(c.exposure_us, 20000);
    EXPECT_EQ(c.iso, 800);
    EXPECT_EQ(c.brightness, -4);
    EXPECT_EQ(c.white_balance_k, 12000);
    EXPECT_EQ(c.saturation, 7);
    // No assignment named af_mode, so it keeps its starting value.
    EXPECT_EQ(c.af_mode, 3);
}

TEST(ToolControls, BadAssignmentsAreRefused) {
    lirra_controls c = startingControls();
    // In order: no equals sign, no name, an unknown name, switch values other than 0, 1, true or
    // false, no value, trailing text, numbers too big for 32 and for 64 bits, a fraction, and
    // well-formed numbers refused for their value.
    for (const char* bad : {"iso", "=3", "nope=1", "auto_exposure=2", "auto_exposure=yes", "iso=", "iso=12x",
                            "iso=99999999999", "iso=99999999999999999999999", "iso=1.5", "iso=99", "af_mode=77"})
        EXPECT_THROW(applyAssignment(c, bad), std::invalid_argument) << bad;
}

// One checker for --set and the viewer's panel: for every control, the ends
// of its range are taken and the values just outside are refused with the
// same text, naming the control and its range, and nothing changes.
TEST(ToolControls, ValuesOutsideEveryRangeAreRefusedBySetAndThePanel) {
    for (const ToolControl& c : toolControls()) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        // Widened to long long so that one below lo and one above hi, used further down, cannot
        // overflow.
        for (const long long v : {static_cast<long long>(c.lo), static_cast<long long>(c.hi)}) {
            lirra_controls set = startingControls(), panel = startingControls();
            applyAssignment(set, name + "=" + std::to_string(v));
            // A switch is passed as the number 0 or 1 here; the panel takes true and false as
            // well.
            view::applyPanelValues(panel, {{c.name, v}});
            EXPECT_EQ(controlValue(set, c), v);
            EXPECT_EQ(controlValue(panel, c), v);
        }
        for (const long long v : {static_cast<long long>(c.lo) - 1, static_cast<long long>(c.hi) + 1}) {
            const std::string refusal = controlValueRefusal(c, std::to_string(v));
            // Searches for the text instead of comparing the whole, since a choice's refusal goes
            // on to list its codes. For brightness and 11 the part is "brightness 11 is outside
            // its range -10..10".
            EXPECT_NE(refusal.find(name + " " + std::to_string(v) + " is outside its range " + std::to_string(c.lo) +
                                   ".." + std::to_string(c.hi)),
                      std::string::npos)
                << refusal;
            const lirra_controls before = startingControls();
            lirra_controls set = before, panel = before;
            try {
                applyAssignment(set, name + "=" + std::to_string(v));
                // Reached only if the bad value did not throw.
                ADD_FAILURE() << "--set took " << v;
            } catch (const std::invalid_argument& e) {
                // A switch's --set takes only 0, 1, true or false.
                if (c.kind != ControlKind::Switch) {
                    EXPECT_EQ(e.what(), refusal);
                }
            }
            try {
                // With a good value beside it, which is not applied either.
                const char* other = name == "contrast" ? "saturation" : "contrast";
                view::applyPanelValues(panel, {{other, 1}, {c.name, v}});
                ADD_FAILURE() << "the panel took " << v;
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(e.what(), refusal);
            }
            // Byte comparison of the whole record, so a change to a field other than the tested
            // one is caught too.
            EXPECT_EQ(std::memcmp(&set, &before, sizeof before), 0);
            EXPECT_EQ(std::memcmp(&panel, &before, sizeof before), 0);
        }
    }
    // Written out in full, because the loop above builds its expected text from the table and
    // would not notice a wrong limit there.
    EXPECT_EQ(controlValueRefusal(*findToolControl("brightness"), "99"), "brightness 99 is outside its range -10..10");
    EXPECT_EQ(controlValueRefusal(*findToolControl("af_mode"), "77"),
              "af_mode 77 is outside its range 0..5 (0 off, 1 auto, 2 macro, 3 continuous video, 4 continuous "
              "picture, 5 EDOF)");
}

// The page's panel is the same table as JSON.
TEST(ViewPanel, DescribesTheTable) {
    const nlohmann::json d = view::panelDescription();
    ASSERT_EQ(d.at("controls").size(), toolControls().size());
    EXPECT_EQ(d.at("groups"), nlohmann::json({"exposure", "focus", "white balance", "image"}));
    for (std::size_t i = 0; i < toolControls().size(); ++i) {
        const ToolControl& c = toolControls()[i];
        // The object is const, so operator[] needs the key to exist; the at() calls above have
        // already made sure of that.
        const nlohmann::json& j = d["controls"][i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(j.at("name"), c.name);
        EXPECT_EQ(j.at("label"), c.label);
        EXPECT_EQ(j.at("min"), c.lo);
        EXPECT_EQ(j.at("max"), c.hi);
        // The key must be absent for other kinds, not merely empty.
        EXPECT_EQ(j.contains("choices"), c.kind == ControlKind::Choice);
        EXPECT_EQ(j.contains("enabledBy"), c.enabledBy != nullptr);
    }
    const nlohmann::json values = view::panelValues(startingControls());
    // A switch has to come out as a JSON boolean: the number 1 does not compare equal to true.
    EXPECT_EQ(values.at("auto_exposure"), true);
    EXPECT_EQ(values.at("exposure_us"), 10000);
}

TEST(ViewPanel, ValuesApplyWholeOrNotAtAll) {
    lirra_controls c;
    std::memset(&c, 0, sizeof c);
    // Names only three controls, so a panel change need not carry the whole record. 33000 is the
    // top of the exposure range and must be taken.
    view::applyPanelValues(c, {{"brightness", 4}, {"manual_focus", true}, {"exposure_us", 33000}});
    EXPECT_EQ(c.brightness, 4);
    EXPECT_TRUE(c.manual_focus);
    EXPECT_EQ(c.exposure_us, 33000);
    EXPECT_EQ(view::panelValues(c)["manual_focus"], true);

    const lirra_controls before = c;
    // The big numbers catch narrowing before the range check: 1LL << 40 has 32 zero low bits and
    // would become 0, and 18446744073709551615 would become -1, which brightness allows. Two
    // entries pair a bad item with a good brightness, and the last is not an object at all.
    const nlohmann::json bad[] = {
        {{"brightness", 1}, {"no_such_control", 1}},
        {{"brightness", "bright"}},
        {{"contrast", 1.5}},
        {{"saturation", 1LL << 40}},
        {{"brightness", 18446744073709551615ULL}},  // not -1
        {{"brightness", 2147483648ULL}},
        {{"brightness", -2147483649LL}},
        {{"brightness", 1}, {"exposure_us", 99999}},
        nlohmann::json::array(),
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.dump());
        EXPECT_THROW(view::applyPanelValues(c, b), std::invalid_argument);
        // Brightness stands at 4 from the first change, so a 1 that slipped in from a refused
        // object would show.
        EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
    }
}

}  // namespace

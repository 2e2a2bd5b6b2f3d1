// The tool's one table of the 22 fields of lirra_controls: each field's
// name, kind, range, group, label and the automatic switch that enables it,
// plus the starting record. The command-line options (--set, the help),
// the viewer's control panel and its page are all read from this table; a
// test checks it against the library's own control table. Every value a
// user gives is checked here (checkControlValue) before it is applied, by
// --set and by the viewer alike.
// Pure data and functions; no library calls.
#pragma once

#include "LirraBridge.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lirra::tool {

enum class ControlKind {
    Switch,  // a bool field
    Range,   // an int lo..hi
    Choice,  // an int code lo..hi, one label per code
};

struct ToolControl {
    const char* name;   // the C field name, also the --set name
    const char* label;  // for people: the page's label and the help's text
    const char* group;  // "exposure", "focus", "white balance", "image"
    ControlKind kind;
    std::size_t offset;   // byte offset in lirra_controls
    std::int32_t lo, hi;  // the values the camera takes (Switch: 0..1)
    // The field is used only while this switch has the value enabledWhen
    // (nullptr: always used).
    const char* enabledBy;
    bool enabledWhen;
    std::vector<const char*> choices;  // Choice: the labels of lo..hi
};

// All 22 fields, in the record's order.
const std::vector<ToolControl>& toolControls();
// nullptr when the name is unknown.
const ToolControl* findToolControl(const std::string& name);
// The groups in the order the page shows them.
const std::vector<const char*>& controlGroups();

// A field's value as an integer (switches as 0/1), and its setting.
std::int32_t controlValue(const lirra_controls& controls, const ToolControl& c);
void setControlValue(lirra_controls& controls, const ToolControl& c, std::int32_t value);

// Whether the camera takes 'value' for the field: lo..hi (a switch 0..1).
bool controlValueAllowed(const ToolControl& c, long long value);
// The refusal of a value outside it, the same for --set and the viewer:
// "brightness 99 is outside its range -10..10", a choice's codes named.
// 'value' as the user gave it.
std::string controlValueRefusal(const ToolControl& c, const std::string& value);
// Throws std::invalid_argument with that refusal unless the value is allowed.
void checkControlValue(const ToolControl& c, long long value);

// Whether the field is in use with these settings (its switch, if any, has
// the value that enables it).
bool controlEnabled(const lirra_controls& controls, const ToolControl& c);

// One line of help for the field: its range or codes, and when it applies.
std::string controlHelp(const ToolControl& c);

// The record every command starts from, the all-automatic record LirraBridge.h
// recommends: automatic exposure, continuous-video autofocus, automatic
// white balance and anti-banding, with usable manual values (exposure 10000
// us, ISO 400, lens 128, 5000 K) for when a switch is turned to manual.
lirra_controls startingControls();

}  // namespace lirra::tool

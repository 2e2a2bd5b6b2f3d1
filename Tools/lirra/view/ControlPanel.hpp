// The control panel of 'lirra view': the 22 fields of lirra_controls with
// their ranges, grouped as the camera groups them, and which automatic
// switch enables each manual field. The page is generated from this table;
// a test checks it against the library's own clamping table.
#pragma once

#include "LirraBridge.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lirra::tool::view {

enum class PanelKind { Switch, Range, Choice };

struct PanelControl {
    const char* name;   // the C field name
    const char* label;  // shown on the page
    const char* group;  // "exposure", "focus", "white balance", "image"
    PanelKind kind;
    std::size_t offset;
    std::int32_t lo, hi;  // Range and Choice: the values the camera takes
    // The field is used only while this switch has this value (nullptr:
    // always used).
    const char* enabledBy;
    bool enabledWhen;
    std::vector<const char*> choices;  // Choice: labels of lo..hi
};

const std::vector<PanelControl>& panelControls();
const PanelControl* findPanelControl(const std::string& name);

std::int32_t panelValue(const lirra_controls& controls, const PanelControl& c);
void setPanelValue(lirra_controls& controls, const PanelControl& c, std::int32_t value);

// Whether the page lets the user change the field with these settings.
bool panelEnabled(const lirra_controls& controls, const PanelControl& c);

// {"groups": [...], "controls": [{name, label, group, kind, min, max,
// choices, enabledBy, enabledWhen}...]}
nlohmann::json panelDescription();
// {name: value, ...} with booleans as true/false.
nlohmann::json panelValues(const lirra_controls& controls);
// Applies {name: value, ...}; throws std::invalid_argument naming an
// unknown field or a value of the wrong type. Values outside a range are
// kept (the library clamps what it sends).
void applyPanelValues(lirra_controls& controls, const nlohmann::json& values);

}  // namespace lirra::tool::view

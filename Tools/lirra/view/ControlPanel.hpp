// The control panel of 'lirra view' as the page sees it: the tool's control
// table (ControlTable.hpp) as JSON, and the page's changes applied to a
// record. The page builds its panel from panelDescription().
#pragma once

#include "LirraBridge.h"

#include <nlohmann/json.hpp>

namespace lirra::tool::view {

// {"groups": [...], "controls": [{name, label, group, kind, min, max,
// choices, enabledBy, enabledWhen}...]}
nlohmann::json panelDescription();
// {name: value, ...} with switches as true/false.
nlohmann::json panelValues(const lirra_controls& controls);
// Applies {name: value, ...} whole or not at all; throws
// std::invalid_argument naming an unknown field, a value of the wrong type
// or one outside the field's range (checkControlValue's refusal, as --set
// gives it).
void applyPanelValues(lirra_controls& controls, const nlohmann::json& values);

}  // namespace lirra::tool::view

/*
 * Translates between the control table and the page's JSON. The panel's description and the
 * current values are both built by walking toolControls(), while a change sent by the page is
 * looked up by name, checked and then stored. The page therefore works with names alone, and the
 * table decides which controls exist and how their values read.
 */
#include "ControlPanel.hpp"

#include "ControlTable.hpp"

#include <climits>
#include <stdexcept>

namespace lirra::tool::view {

nlohmann::json panelDescription() {
    nlohmann::json out;
    out["groups"] = controlGroups();
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : toolControls()) {
        nlohmann::json j = {{"name", c.name}, {"label", c.label}, {"group", c.group}};
        j["kind"] = c.kind == ControlKind::Switch ? "switch" : c.kind == ControlKind::Range ? "range" : "choice";
        j["min"] = c.lo;
        j["max"] = c.hi;
        if (!c.choices.empty()) j["choices"] = c.choices;
        if (c.enabledBy != nullptr) {
            j["enabledBy"] = c.enabledBy;
            j["enabledWhen"] = c.enabledWhen;
        }
        list.push_back(j);
    }
    out["controls"] = list;
    return out;
}

nlohmann::json panelValues(const lirra_controls& controls) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& c : toolControls()) {
        if (c.kind == ControlKind::Switch)
            out[c.name] = controlValue(controls, c) != 0;
        else
            out[c.name] = controlValue(controls, c);
    }
    return out;
}

void applyPanelValues(lirra_controls& controls, const nlohmann::json& values) {
    if (!values.is_object()) throw std::invalid_argument("expected an object of control values");
    // Changes collect in a copy, so an exception at the third of five entries leaves the caller's
    // record as it was.
    lirra_controls next = controls;
    for (const auto& [name, value] : values.items()) {
        const ToolControl* c = findToolControl(name);
        if (c == nullptr) throw std::invalid_argument("unknown control '" + name + "'");
        // A number sent for a switch takes the integer branches below, with their check; a boolean
        // for another kind is refused.
        if (c->kind == ControlKind::Switch && value.is_boolean()) {
            setControlValue(next, *c, value.get<bool>() ? 1 : 0);
        } else if (value.is_number_unsigned()) {
            // Read as unsigned: a huge number must not wrap round to a small
            // negative one that passes the check.
            const auto v = value.get<unsigned long long>();
            if (v > static_cast<unsigned long long>(LLONG_MAX))
                throw std::invalid_argument(controlValueRefusal(*c, std::to_string(v)));
            // Must come before the narrowing cast: 4294967297 would turn into 1 in 32 bits.
            checkControlValue(*c, static_cast<long long>(v));
            setControlValue(next, *c, static_cast<std::int32_t>(v));
        } else if (value.is_number_integer()) {
            // The JSON parser stores non-negative integers as unsigned, so from parsed text only
            // negative numbers get here.
            const auto v = value.get<long long>();
            checkControlValue(*c, v);
            setControlValue(next, *c, static_cast<std::int32_t>(v));
        } else {
            throw std::invalid_argument("bad value for " + name + ": expected " +
                                        (c->kind == ControlKind::Switch ? "true or false" : "an integer"));
        }
    }
    controls = next;
}

}  // namespace lirra::tool::view

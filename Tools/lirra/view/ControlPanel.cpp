#include "ControlPanel.hpp"

#include <climits>
#include <cstring>
#include <stdexcept>

namespace lirra::tool::view {
namespace {

#define LIRRA_AT(name) #name, offsetof(lirra_controls, name)

constexpr const char* kExposure = "exposure";
constexpr const char* kFocus = "focus";
constexpr const char* kWhiteBalance = "white balance";
constexpr const char* kImage = "image";

PanelControl sw(const char* name, std::size_t offset, const char* label, const char* group,
                const char* enabledBy = nullptr, bool when = false) {
    return PanelControl{name, label, group, PanelKind::Switch, offset, 0, 1, enabledBy, when, {}};
}
PanelControl range(const char* name, std::size_t offset, const char* label, const char* group, std::int32_t lo,
                   std::int32_t hi, const char* enabledBy = nullptr, bool when = false) {
    return PanelControl{name, label, group, PanelKind::Range, offset, lo, hi, enabledBy, when, {}};
}
PanelControl choice(const char* name, std::size_t offset, const char* label, const char* group, std::int32_t lo,
                    std::vector<const char*> labels, const char* enabledBy = nullptr, bool when = false) {
    const auto hi = static_cast<std::int32_t>(lo + static_cast<std::int32_t>(labels.size()) - 1);
    return PanelControl{name, label, group, PanelKind::Choice, offset, lo, hi, enabledBy, when, std::move(labels)};
}

}  // namespace

// In the record's order.
const std::vector<PanelControl>& panelControls() {
    static const std::vector<PanelControl> table = {
        sw(LIRRA_AT(auto_exposure), "automatic exposure", kExposure),
        range(LIRRA_AT(exposure_us), "exposure time (us)", kExposure, 1, 33000, "auto_exposure", false),
        range(LIRRA_AT(iso), "ISO", kExposure, 100, 1600, "auto_exposure", false),
        range(LIRRA_AT(exposure_compensation), "compensation", kExposure, -9, 9, "auto_exposure", true),
        sw(LIRRA_AT(ae_lock), "lock exposure", kExposure, "auto_exposure", true),
        choice(LIRRA_AT(af_mode), "autofocus mode", kFocus, 0,
               {"off", "auto", "macro", "continuous video", "continuous picture", "EDOF"}, "manual_focus", false),
        sw(LIRRA_AT(manual_focus), "manual focus", kFocus),
        range(LIRRA_AT(lens_position), "lens position", kFocus, 0, 255, "manual_focus", true),
        sw(LIRRA_AT(af_lens_range), "limit autofocus range", kFocus, "manual_focus", false),
        range(LIRRA_AT(af_lens_min), "range end", kFocus, 0, 255, "manual_focus", false),
        range(LIRRA_AT(af_lens_max), "other range end", kFocus, 0, 255, "manual_focus", false),
        choice(LIRRA_AT(awb_mode), "white balance mode", kWhiteBalance, 1,
               {"auto", "incandescent", "fluorescent", "warm fluorescent", "daylight", "cloudy daylight", "twilight",
                "shade"},
               "manual_white_balance", false),
        sw(LIRRA_AT(manual_white_balance), "manual white balance", kWhiteBalance),
        range(LIRRA_AT(white_balance_k), "colour temperature (K)", kWhiteBalance, 1000, 12000, "manual_white_balance",
              true),
        sw(LIRRA_AT(awb_lock), "lock white balance", kWhiteBalance, "manual_white_balance", false),
        choice(LIRRA_AT(anti_banding), "anti-banding", kImage, 0, {"off", "50 Hz", "60 Hz", "auto"}),
        range(LIRRA_AT(sharpness), "sharpness", kImage, 0, 4),
        range(LIRRA_AT(luma_denoise), "luma denoise", kImage, 0, 4),
        range(LIRRA_AT(chroma_denoise), "chroma denoise", kImage, 0, 4),
        range(LIRRA_AT(brightness), "brightness", kImage, -10, 10),
        range(LIRRA_AT(contrast), "contrast", kImage, -10, 10),
        range(LIRRA_AT(saturation), "saturation", kImage, -10, 10),
    };
    return table;
}

#undef LIRRA_AT

const PanelControl* findPanelControl(const std::string& name) {
    for (const auto& c : panelControls())
        if (name == c.name) return &c;
    return nullptr;
}

std::int32_t panelValue(const lirra_controls& controls, const PanelControl& c) {
    const auto* base = reinterpret_cast<const unsigned char*>(&controls) + c.offset;
    if (c.kind == PanelKind::Switch) return *base != 0 ? 1 : 0;
    std::int32_t v = 0;
    std::memcpy(&v, base, sizeof v);
    return v;
}

void setPanelValue(lirra_controls& controls, const PanelControl& c, std::int32_t value) {
    auto* base = reinterpret_cast<unsigned char*>(&controls) + c.offset;
    if (c.kind == PanelKind::Switch) {
        const bool b = value != 0;
        std::memcpy(base, &b, sizeof b);
    } else {
        std::memcpy(base, &value, sizeof value);
    }
}

bool panelEnabled(const lirra_controls& controls, const PanelControl& c) {
    if (c.enabledBy == nullptr) return true;
    const PanelControl* by = findPanelControl(c.enabledBy);
    return by != nullptr && (panelValue(controls, *by) != 0) == c.enabledWhen;
}

nlohmann::json panelDescription() {
    nlohmann::json out;
    out["groups"] = {kExposure, kFocus, kWhiteBalance, kImage};
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : panelControls()) {
        nlohmann::json j = {{"name", c.name}, {"label", c.label}, {"group", c.group}};
        j["kind"] = c.kind == PanelKind::Switch ? "switch" : c.kind == PanelKind::Range ? "range" : "choice";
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
    for (const auto& c : panelControls()) {
        if (c.kind == PanelKind::Switch)
            out[c.name] = panelValue(controls, c) != 0;
        else
            out[c.name] = panelValue(controls, c);
    }
    return out;
}

void applyPanelValues(lirra_controls& controls, const nlohmann::json& values) {
    if (!values.is_object()) throw std::invalid_argument("expected an object of control values");
    lirra_controls next = controls;
    for (const auto& [name, value] : values.items()) {
        const PanelControl* c = findPanelControl(name);
        if (c == nullptr) throw std::invalid_argument("unknown control '" + name + "'");
        if (c->kind == PanelKind::Switch && value.is_boolean()) {
            setPanelValue(next, *c, value.get<bool>() ? 1 : 0);
        } else if (value.is_number_unsigned()) {
            // Read as unsigned: a huge number must not wrap round to a small
            // negative one that passes the check.
            const auto v = value.get<unsigned long long>();
            if (v > static_cast<unsigned long long>(INT32_MAX))
                throw std::invalid_argument("value of " + name + " out of range");
            setPanelValue(next, *c, static_cast<std::int32_t>(v));
        } else if (value.is_number_integer()) {
            const auto v = value.get<long long>();
            if (v < INT32_MIN || v > INT32_MAX) throw std::invalid_argument("value of " + name + " out of range");
            setPanelValue(next, *c, static_cast<std::int32_t>(v));
        } else {
            throw std::invalid_argument("bad value for " + name + ": expected " +
                                        (c->kind == PanelKind::Switch ? "true or false" : "an integer"));
        }
    }
    controls = next;
}

}  // namespace lirra::tool::view

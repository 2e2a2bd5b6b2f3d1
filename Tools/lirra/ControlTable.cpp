/*
 * Holds the control table as a static vector and works on lirra_controls through it. Each row
 * carries a field's byte offset and kind, so a single getter and setter reach every listed field
 * without code per field. Range checks, refusals and help text are built from the same rows, which
 * keeps them in step with each other. Setting a value does not check it, so a caller runs
 * checkControlValue first.
 */
#include "ControlTable.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace lirra::tool {
namespace {

// Expands to two arguments, the field's name as text and its offset, so the two cannot disagree
// and a misspelt field does not compile.
#define LIRRA_AT(name) #name, offsetof(lirra_controls, name)

constexpr const char* kExposure = "exposure";
constexpr const char* kFocus = "focus";
constexpr const char* kWhiteBalance = "white balance";
constexpr const char* kImage = "image";

// The fixed bounds 0 and 1 let a switch pass through the same range check as the numeric kinds.
ToolControl sw(const char* name, std::size_t offset, const char* label, const char* group,
               const char* enabledBy = nullptr, bool when = false) {
    return ToolControl{name, label, group, ControlKind::Switch, offset, 0, 1, enabledBy, when, {}};
}
ToolControl range(const char* name, std::size_t offset, const char* label, const char* group, std::int32_t lo,
                  std::int32_t hi, const char* enabledBy = nullptr, bool when = false) {
    return ToolControl{name, label, group, ControlKind::Range, offset, lo, hi, enabledBy, when, {}};
}
ToolControl choice(const char* name, std::size_t offset, const char* label, const char* group, std::int32_t lo,
                   std::vector<const char*> labels, const char* enabledBy = nullptr, bool when = false) {
    // The upper bound follows from the number of labels: awb_mode starts at 1 with 8 labels,
    // giving 1 + 8 - 1 = 8. Adding a label therefore widens the accepted range.
    const auto hi = static_cast<std::int32_t>(lo + static_cast<std::int32_t>(labels.size()) - 1);
    return ToolControl{name, label, group, ControlKind::Choice, offset, lo, hi, enabledBy, when, std::move(labels)};
}

// "0 off, 1 auto, ...": a choice's codes with their labels.
std::string choiceCodes(const ToolControl& c) {
    std::string text;
    // Labels are indexed from 0 but codes from lo, so awb_mode begins "1 auto, 2 incandescent".
    for (std::size_t i = 0; i < c.choices.size(); ++i)
        text += (i == 0 ? "" : ", ") + std::to_string(c.lo + static_cast<std::int32_t>(i)) + " " + c.choices[i];
    return text;
}

}  // namespace

const std::vector<ToolControl>& toolControls() {
    // Built once, on the first call, and never changed, so pointers from findToolControl stay
    // valid until the program exits. An enabledBy text must match the name of a switch in this
    // table; with an unknown name controlEnabled reports the field as unused.
    static const std::vector<ToolControl> table = {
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

const std::vector<const char*>& controlGroups() {
    static const std::vector<const char*> groups = {kExposure, kFocus, kWhiteBalance, kImage};
    return groups;
}

const ToolControl* findToolControl(const std::string& name) {
    for (const auto& c : toolControls())
        if (name == c.name) return &c;
    return nullptr;
}

std::int32_t controlValue(const lirra_controls& controls, const ToolControl& c) {
    const auto* base = reinterpret_cast<const unsigned char*>(&controls) + c.offset;
    // The kind decides how many bytes are copied, so it must match the field's C type: reading a
    // bool as a 32-bit integer would take in the bytes next to it.
    if (c.kind == ControlKind::Switch) {
        bool b = false;
        std::memcpy(&b, base, sizeof b);
        return b ? 1 : 0;
    }
    std::int32_t v = 0;
    std::memcpy(&v, base, sizeof v);
    return v;
}

void setControlValue(lirra_controls& controls, const ToolControl& c, std::int32_t value) {
    auto* base = reinterpret_cast<unsigned char*>(&controls) + c.offset;
    if (c.kind == ControlKind::Switch) {
        // Any nonzero value is stored as true, so controlValue reads it back as 1.
        const bool b = value != 0;
        std::memcpy(base, &b, sizeof b);
    } else {
        std::memcpy(base, &value, sizeof value);
    }
}

bool controlValueAllowed(const ToolControl& c, long long value) {
    // The comparison is made in long long, so a number too large for 32 bits is refused before
    // anything narrows it.
    return value >= c.lo && value <= c.hi;
}

std::string controlValueRefusal(const ToolControl& c, const std::string& value) {
    std::string text = std::string(c.name) + " " + value + " is outside its range " + std::to_string(c.lo) + ".." +
                       std::to_string(c.hi);
    // A refused anti_banding 7 ends with "0..3 (0 off, 1 50 Hz, 2 60 Hz, 3 auto)".
    if (c.kind == ControlKind::Choice) text += " (" + choiceCodes(c) + ")";
    return text;
}

void checkControlValue(const ToolControl& c, long long value) {
    if (!controlValueAllowed(c, value)) throw std::invalid_argument(controlValueRefusal(c, std::to_string(value)));
}

bool controlEnabled(const lirra_controls& controls, const ToolControl& c) {
    if (c.enabledBy == nullptr) return true;
    const ToolControl* by = findToolControl(c.enabledBy);
    // With auto_exposure on, exposure_us (enabledWhen false) is unused while exposure_compensation
    // (enabledWhen true) is in use. Only the direct switch is looked at, not what enables that
    // switch in turn.
    return by != nullptr && (controlValue(controls, *by) != 0) == c.enabledWhen;
}

std::string controlHelp(const ToolControl& c) {
    std::string text;
    switch (c.kind) {
    case ControlKind::Switch: text = c.label; break;
    case ControlKind::Range:
        text = std::string(c.label) + ", " + std::to_string(c.lo) + ".." + std::to_string(c.hi);
        break;
    case ControlKind::Choice: text = choiceCodes(c); break;
    }
    // For exposure_us the whole text is "exposure time (us), 1..33000 (used while
    // auto_exposure=0)".
    if (c.enabledBy != nullptr) text += std::string(" (used while ") + c.enabledBy + (c.enabledWhen ? "=1)" : "=0)");
    return text;
}

lirra_controls startingControls() {
    lirra_controls c;
    // Zero leaves the manual switches, the locks and the image adjustments off or at 0. Fields
    // whose range excludes 0, such as iso, awb_mode and white_balance_k, must be assigned below or
    // the record would hold values that checkControlValue refuses.
    std::memset(&c, 0, sizeof c);
    c.auto_exposure = true;
    c.exposure_us = 10000;
    c.iso = 400;
    // Codes as the table labels them: 3 is continuous video here, and further down awb_mode 1 and
    // anti_banding 3 are both auto.
    c.af_mode = 3;
    c.lens_position = 128;
    // Together with af_lens_min at 0 this spans the full lens range, so turning on af_lens_range
    // alone does not narrow it.
    c.af_lens_max = 255;
    c.awb_mode = 1;
    c.white_balance_k = 5000;
    c.anti_banding = 3;
    return c;
}

}  // namespace lirra::tool

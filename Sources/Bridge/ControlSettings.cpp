/*
 * Turns a control record into camera-ready numbers by walking a constant table instead of naming
 * fields in code. A row stores a byte offset into the record; rawControlValue reads the field
 * there, and sentControlValue passes that reading through the row's rule. The control worker
 * compares raw values to detect a change but transmits the converted ones. Nothing here is
 * modified at run time, so these functions need no lock of their own.
 */
#include "ControlSettings.hpp"

#include <algorithm>
#include <cstring>

namespace lirra {

// Expands to two arguments, so a row's text name and its offset come from one token and cannot
// drift apart.
#define LIRRA_FIELD(name) #name, offsetof(lirra_controls, name)

namespace {
// Positional helper so each table row reads as: name, group, role, kind, rule, range.
constexpr ControlField row(const char* name, std::size_t offset, ControlGroup group, ControlRole role, bool isBool,
                           SendRule rule, std::int32_t lo = 0, std::int32_t hi = 0) {
    // Initialization is positional and must follow the member order of ControlField, where offset
    // comes after isBool rather than after name.
    return ControlField{name, group, role, isBool, offset, rule, lo, hi};
}
}  // namespace

using G = ControlGroup;
using R = ControlRole;
using S = SendRule;

// In the order of the record.
const ControlField kControlFields[kControlFieldCount] = {
    row(LIRRA_FIELD(auto_exposure), G::Exposure, R::Selector, true, S::NotSent),
    row(LIRRA_FIELD(exposure_us), G::Exposure, R::WhenSelectorOff, false, S::Clamp, 1, 33000),
    row(LIRRA_FIELD(iso), G::Exposure, R::WhenSelectorOff, false, S::Clamp, 100, 1600),
    row(LIRRA_FIELD(exposure_compensation), G::Exposure, R::WhenSelectorOn, false, S::Clamp, -9, 9),
    row(LIRRA_FIELD(ae_lock), G::Exposure, R::WhenSelectorOn, true, S::AsIs),
    row(LIRRA_FIELD(af_mode), G::Focus, R::WhenSelectorOff, false, S::CodeOrZero, 0, 5),
    row(LIRRA_FIELD(manual_focus), G::Focus, R::Selector, true, S::NotSent),
    row(LIRRA_FIELD(lens_position), G::Focus, R::WhenSelectorOn, false, S::Clamp, 0, 255),
    row(LIRRA_FIELD(af_lens_range), G::Focus, R::WhenSelectorOff, true, S::AsIs),
    row(LIRRA_FIELD(af_lens_min), G::Focus, R::WhenSelectorOff, false, S::Clamp, 0, 255),
    row(LIRRA_FIELD(af_lens_max), G::Focus, R::WhenSelectorOff, false, S::Clamp, 0, 255),
    row(LIRRA_FIELD(awb_mode), G::WhiteBalance, R::WhenSelectorOff, false, S::CodeOrZero, 1, 8),
    row(LIRRA_FIELD(manual_white_balance), G::WhiteBalance, R::Selector, true, S::NotSent),
    row(LIRRA_FIELD(white_balance_k), G::WhiteBalance, R::WhenSelectorOn, false, S::Clamp, 1000, 12000),
    row(LIRRA_FIELD(awb_lock), G::WhiteBalance, R::WhenSelectorOff, true, S::AsIs),
    row(LIRRA_FIELD(anti_banding), G::AntiBanding, R::Always, false, S::CodeOrZero, 0, 3),
    row(LIRRA_FIELD(sharpness), G::Sharpness, R::Always, false, S::Clamp, 0, 4),
    row(LIRRA_FIELD(luma_denoise), G::LumaDenoise, R::Always, false, S::Clamp, 0, 4),
    row(LIRRA_FIELD(chroma_denoise), G::ChromaDenoise, R::Always, false, S::Clamp, 0, 4),
    row(LIRRA_FIELD(brightness), G::Brightness, R::Always, false, S::Clamp, -10, 10),
    row(LIRRA_FIELD(contrast), G::Contrast, R::Always, false, S::Clamp, -10, 10),
    row(LIRRA_FIELD(saturation), G::Saturation, R::Always, false, S::Clamp, -10, 10),
};

#undef LIRRA_FIELD

// Exact, case-sensitive match; name must not be null. The control worker dereferences the result
// unchecked, so the names it looks up must keep their rows.
const ControlField* findControlField(const char* name) {
    for (const ControlField& field : kControlFields)
        if (std::strcmp(field.name, name) == 0) return &field;
    return nullptr;
}

// Taken by reference so the stored byte is reached before anything loads it as a bool.
bool controlFlag(const bool& flag) {
    // Read as a byte: a C host may store any byte value in a bool field.
    unsigned char byte = 0;
    std::memcpy(&byte, &flag, 1);
    return byte != 0;
}

std::int32_t rawControlValue(const ControlField& field, const lirra_controls& controls) {
    const auto* base = reinterpret_cast<const unsigned char*>(&controls) + field.offset;
    // The byte is not normalized: 1 and 2 count as different raw values although both are sent as
    // 1.
    if (field.isBool) return *base;
    std::int32_t value = 0;
    // Copies four bytes, so a row not marked isBool must describe a 32-bit integer field.
    std::memcpy(&value, base, sizeof value);
    return value;
}

std::int32_t sentControlValue(const ControlField& field, const lirra_controls& controls) {
    const std::int32_t raw = rawControlValue(field, controls);
    switch (field.rule) {
    // Needs lo <= hi. An exposure_us of 50000 becomes 33000, and 0 becomes 1.
    case SendRule::Clamp: return std::clamp(raw, field.lo, field.hi);
    // One comparison covers both ends. For awb_mode (1 to 8) the limit is 7: raw 8 gives 7 and
    // passes, 9 gives 8 and becomes 0, and 0 wraps to 4294967295 and stays 0.
    case SendRule::CodeOrZero:
        // Codes are tested as unsigned numbers, so negative ones are out of range.
        return static_cast<std::uint32_t>(raw) - static_cast<std::uint32_t>(field.lo) <=
                       static_cast<std::uint32_t>(field.hi - field.lo)
                   ? raw
                   : 0;
    case SendRule::AsIs: return raw != 0 ? 1 : 0;
    // Selectors leave the switch and come back raw.
    case SendRule::NotSent: break;
    }
    return raw;
}

}  // namespace lirra

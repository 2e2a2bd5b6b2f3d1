// The 22 image controls: one table gives each field's group, its role in
// the group, and how its value is sent to the camera. The control worker,
// the region commands and the tests all read this table.
#pragma once

#include "LirraBridge.h"

#include <cstddef>
#include <cstdint>

namespace lirra {

enum class ControlGroup {
    Exposure,
    Focus,
    WhiteBalance,
    AntiBanding,
    Sharpness,
    LumaDenoise,
    ChromaDenoise,
    Brightness,
    Contrast,
    Saturation,
};

// A field's part in its group. Selector fields choose between the manual
// and the automatic branch of their group and are not sent themselves.
enum class ControlRole {
    Selector,
    WhenSelectorOn,   // compared and sent when the group's selector is true
    WhenSelectorOff,  // compared and sent when the group's selector is false
    Always,           // single-field groups
};

// How a raw value becomes the value sent.
enum class SendRule {
    NotSent,     // selectors
    AsIs,        // booleans
    Clamp,       // to lo..hi
    CodeOrZero,  // lo..hi as is (tested as unsigned), anything else 0
};

struct ControlField {
    const char* name;  // the C field name
    ControlGroup group;
    ControlRole role;
    bool isBool;
    std::size_t offset;
    SendRule rule;
    std::int32_t lo;
    std::int32_t hi;
};

constexpr std::size_t kControlFieldCount = 22;
extern const ControlField kControlFields[kControlFieldCount];

// Lookup by C field name; nullptr when unknown.
const ControlField* findControlField(const char* name);

// Raw value of a field (booleans as 0 or the stored byte) and the value sent.
std::int32_t rawControlValue(const ControlField& field, const lirra_controls& controls);
std::int32_t sentControlValue(const ControlField& field, const lirra_controls& controls);

// Whether the byte of a boolean control field is non-zero.
bool controlFlag(const bool& flag);

}  // namespace lirra

/*
 * Turns the control table into GObject properties, next to a fixed set for camera, orientation,
 * tuning file and regions. Installation walks the table once and hands out consecutive ids; later
 * an id is turned back into its table entry by position, and the entry's kind decides how a value
 * moves in or out of a GValue. Choice controls and orientation also need enumeration types, which
 * are registered during installation and then stay for the process. No camera or session is
 * touched here, so the table's order must stay the same between installation and lookup.
 */
#include "SrcProperties.hpp"

#include "Options.hpp"

#include <gst/gst.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace lirra::gst {
namespace {

// "continuous video" -> "continuous-video", "50 Hz" -> "50-hz".
std::string nick(const char* label) {
    std::string out;
    // The cast to unsigned char matters for labels with bytes above 127: tolower is undefined for
    // a negative char.
    for (const char* p = label; *p != '\0'; ++p)
        out += *p == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return out;
}

// "af_mode" -> "GstLirraSrcAfMode".
std::string enumTypeName(const char* fieldName) {
    std::string out = "GstLirraSrc";
    // Starting true capitalises the first letter; each underscore is dropped and sets it again, so
    // "exposure_us" gives "ExposureUs" after the prefix.
    bool upper = true;
    for (const char* p = fieldName; *p != '\0'; ++p) {
        if (*p == '_') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
        upper = false;
    }
    return out;
}

// Registered once per process and never freed, as GLib wants of a type's
// values.
GType choiceType(const tool::ToolControl& c) {
    const std::string name = enumTypeName(c.name);
    // GLib refuses a second registration under the same name, so a type that already exists is
    // reused.
    if (const GType known = g_type_from_name(name.c_str())) return known;
    // The extra zeroed element ends the list, which GLib reads up to a null value_name.
    auto* values = g_new0(GEnumValue, c.choices.size() + 1);
    for (std::size_t i = 0; i < c.choices.size(); ++i) {
        // Codes run upwards from the control's low bound: with lo 1, the third choice has value 3.
        // The value is therefore the control's own code and needs no translation later.
        values[i].value = c.lo + static_cast<gint>(i);
        values[i].value_name = g_strdup(c.choices[i]);
        values[i].value_nick = g_strdup(nick(c.choices[i]).c_str());
    }
    return g_enum_register_static(g_intern_string(name.c_str()), values);
}

// Where the table's short label says too little on its own.
const char* longerLabel(const tool::ToolControl& c) {
    if (std::strcmp(c.name, "af_lens_min") == 0)
        return "one end of the lens positions (0..255) autofocus keeps to while af-lens-range is on";
    if (std::strcmp(c.name, "af_lens_max") == 0)
        return "other end of the lens positions (0..255) autofocus keeps to while af-lens-range is on";
    return c.label;
}

// "Exposure time (us); used while auto-exposure is off".
std::string blurb(const tool::ToolControl& c) {
    std::string text = longerLabel(c);
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    // The controlling field goes through propertyName so that the help names the property as a
    // user would set it, with dashes.
    if (c.enabledBy != nullptr)
        text += "; used while " + propertyName(c.enabledBy) + (c.enabledWhen ? " is on" : " is off");
    return text;
}

// No G_PARAM_STATIC_STRINGS here: the name and help text are local strings in the install loop, so
// GLib has to copy them.
constexpr auto kControlFlags = static_cast<GParamFlags>(G_PARAM_READWRITE | GST_PARAM_MUTABLE_PLAYING);
constexpr auto kStartFlags =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
constexpr auto kRegionFlags =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);

}  // namespace

// Installation and the colour balance get and set calls all build names with this, so a change to
// the mapping reaches them together.
std::string propertyName(const char* fieldName) {
    std::string out = fieldName;
    for (char& ch : out)
        if (ch == '_') ch = '-';
    return out;
}

GType orientationType() {
    static const GType type = [] {
        const auto& names = tool::orientationNames();
        static const char* const kLabels[] = {"As the camera delivers it", "Rotated 180 degrees", "Mirrored",
                                              "Flipped upside down"};
        auto* values = g_new0(GEnumValue, names.size() + 1);
        // The array index is the orientation code, so the order of names and labels must follow
        // the codes 0 to 3. The loop ends at the shorter list, and the zeroed entry after it
        // closes the enumeration.
        for (std::size_t i = 0; i < names.size() && i < G_N_ELEMENTS(kLabels); ++i) {
            values[i].value = static_cast<gint>(i);
            values[i].value_name = kLabels[i];
            values[i].value_nick = g_strdup(names[i].c_str());
        }
        return g_enum_register_static("GstLirraSrcOrientation", values);
    }();
    return type;
}

void installProperties(GObjectClass* klass) {
    g_object_class_install_property(
        klass, kPropCamera,
        g_param_spec_string("camera", "Camera",
                            "MX id of the camera to open; empty: the first camera that can be opened (the library "
                            "chooses, and waits for a camera this process is closing). Fixed while the source runs",
                            "", kStartFlags));
    g_object_class_install_property(
        klass, kPropOrientation,
        g_param_spec_enum(
            "orientation", "Orientation",
            "How the camera turns the picture it delivers (also video-direction). Fixed while the source runs",
            orientationType(), 0, kStartFlags));
    g_object_class_install_property(
        klass, kPropTuningFile,
        g_param_spec_string("tuning-file", "Tuning file",
                            "Camera tuning blob loaded at start; empty: none. Fixed while the source runs", "",
                            kStartFlags));
    const char* const kRegionHelp =
        " as \"x,y,w,h\", fractions (0..1) of the picture as delivered; sent when set while playing, or once the "
        "camera streams; empty: none";
    // The static-strings flag is masked off for the region properties because their help text is a
    // temporary, gone once the call returns; GLib would otherwise keep a dangling pointer.
    g_object_class_install_property(
        klass, kPropFocusRegion,
        g_param_spec_string(
            "focus-region", "Focus region",
            (std::string("Autofocus and exposure metering on this region, then a focus sweep,") + kRegionHelp).c_str(),
            "", static_cast<GParamFlags>(kRegionFlags & ~G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        klass, kPropAfRegion,
        g_param_spec_string("af-region", "Autofocus region",
                            (std::string("Autofocus on this region, then a focus sweep,") + kRegionHelp).c_str(), "",
                            static_cast<GParamFlags>(kRegionFlags & ~G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        klass, kPropExposureRegion,
        g_param_spec_string("exposure-region", "Exposure region",
                            (std::string("Exposure metering on this region,") + kRegionHelp).c_str(), "",
                            static_cast<GParamFlags>(kRegionFlags & ~G_PARAM_STATIC_STRINGS)));

    // The session fills its controls from the same starting record, so a property's declared
    // default matches what it reads before anything is set.
    const lirra_controls start = tool::startingControls();
    guint id = kPropFirstControl;
    for (const auto& c : tool::toolControls()) {
        const std::string name = propertyName(c.name);
        const std::string text = blurb(c);
        const std::int32_t value = tool::controlValue(start, c);
        GParamSpec* param = nullptr;
        switch (c.kind) {
        case tool::ControlKind::Switch:
            param = g_param_spec_boolean(name.c_str(), c.label, text.c_str(), value != 0, kControlFlags);
            break;
        case tool::ControlKind::Range:
            // GLib requires the default to lie within lo and hi, so a starting value outside the
            // table's range would yield no property.
            param = g_param_spec_int(name.c_str(), c.label, text.c_str(), c.lo, c.hi, value, kControlFlags);
            break;
        case tool::ControlKind::Choice:
            param = g_param_spec_enum(name.c_str(), c.label, text.c_str(), choiceType(c), value, kControlFlags);
            break;
        }
        // Ids follow table order without gaps, which controlOfProperty relies on:
        // kPropFirstControl is 8, so id 10 is the table's third entry, index 2.
        g_object_class_install_property(klass, id++, param);
    }
    g_object_class_override_property(klass, kPropVideoDirection, "video-direction");
}

const tool::ToolControl* controlOfProperty(guint id) {
    const auto& table = tool::toolControls();
    // Testing the lower bound first keeps the unsigned subtraction from wrapping for the fixed
    // properties' ids.
    if (id < kPropFirstControl || id - kPropFirstControl >= table.size()) return nullptr;
    return &table[id - kPropFirstControl];
}

// The GValue must already be initialised to the property's type, as the setters only accept a
// matching one.
void controlToValue(const tool::ToolControl& control, std::int32_t value, GValue* out) {
    switch (control.kind) {
    case tool::ControlKind::Switch: g_value_set_boolean(out, value != 0); break;
    case tool::ControlKind::Range: g_value_set_int(out, value); break;
    case tool::ControlKind::Choice: g_value_set_enum(out, value); break;
    }
}

std::int32_t controlFromValue(const tool::ToolControl& control, const GValue* value) {
    switch (control.kind) {
    case tool::ControlKind::Switch: return g_value_get_boolean(value) ? 1 : 0;
    case tool::ControlKind::Range: return g_value_get_int(value);
    case tool::ControlKind::Choice: return g_value_get_enum(value);
    }
    // Reached only if kind holds none of the three enumerators above.
    return 0;
}

}  // namespace lirra::gst

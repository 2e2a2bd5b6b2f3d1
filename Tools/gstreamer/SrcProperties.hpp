// The source's properties: the camera, the settings fixed at start
// (orientation, tuning file), the regions, and every image control, each
// made from the tool's control table (lirra::tool::toolControls) with its
// range, its default from the starting record and its codes as an
// enumeration: the tool, the viewer and the source read one table.
//
// Property names are the table's field names with '-' for '_'
// ("exposure-us"); switches are booleans, ranges integers, choices
// enumerations whose nicks are the choice labels ("continuous-video").
#pragma once

#include "ControlTable.hpp"

#include <glib-object.h>

#include <string>

namespace lirra::gst {

enum PropertyId : guint {
    kPropCamera = 1,
    kPropOrientation,
    kPropTuningFile,
    kPropFocusRegion,
    kPropAfRegion,
    kPropExposureRegion,
    kPropVideoDirection,  // GstVideoDirection's, over orientation
    kPropFirstControl,    // then one per control, in the table's order
};

// Installs every property (and nothing else) on the class; the class
// implements GstVideoDirection.
void installProperties(GObjectClass* klass);

// The control a property id stands for, or nullptr.
const tool::ToolControl* controlOfProperty(guint id);
// "exposure_us" -> "exposure-us".
std::string propertyName(const char* fieldName);

// A control's value as its property holds it, and back.
void controlToValue(const tool::ToolControl& control, std::int32_t value, GValue* out);
std::int32_t controlFromValue(const tool::ToolControl& control, const GValue* value);

// The enumeration of orientations ("normal", "rotate-180", "mirror",
// "flip"; values the library's codes).
GType orientationType();

}  // namespace lirra::gst

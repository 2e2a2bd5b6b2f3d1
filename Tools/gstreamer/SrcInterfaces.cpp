#include "SrcInterfaces.hpp"

#include "ControlTable.hpp"
#include "SrcProperties.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace lirra::gst {
namespace {

// Channel labels as GStreamer's own balance elements name them, and the
// control behind each.
struct Channel {
    const char* label;
    const char* control;
};
constexpr Channel kChannels[] = {{"BRIGHTNESS", "brightness"}, {"CONTRAST", "contrast"}, {"SATURATION", "saturation"}};

const tool::ToolControl& controlNamed(const char* name) {
    for (const auto& c : tool::toolControls())
        if (std::strcmp(c.name, name) == 0) return c;
    g_error("lirrasrc: no control %s in the control table", name);
}

const char* controlOf(const GstColorBalanceChannel* channel) {
    for (const auto& c : kChannels)
        if (channel->label != nullptr && std::strcmp(channel->label, c.label) == 0) return c.control;
    return nullptr;
}

// Made once for the process and shared by every lirrasrc (they describe
// the control table, which is the same for all); never freed.
const GList* channels() {
    static const GList* list = [] {
        GList* out = nullptr;
        for (const auto& c : kChannels) {
            const auto& control = controlNamed(c.control);
            auto* channel = GST_COLOR_BALANCE_CHANNEL(g_object_new(GST_TYPE_COLOR_BALANCE_CHANNEL, nullptr));
            channel->label = g_strdup(c.label);
            channel->min_value = control.lo;
            channel->max_value = control.hi;
            out = g_list_append(out, channel);
        }
        return out;
    }();
    return list;
}

const GList* listChannels(GstColorBalance* /*balance*/) {
    return channels();
}

// Through the property, so that notify::brightness and the property's
// reading agree with the channel.
void setValue(GstColorBalance* balance, GstColorBalanceChannel* channel, gint value) {
    const char* control = controlOf(channel);
    if (control == nullptr) return;
    const std::string name = propertyName(control);
    const gint clamped = std::clamp(value, channel->min_value, channel->max_value);
    g_object_set(balance, name.c_str(), clamped, nullptr);
    gst_color_balance_value_changed(balance, channel, clamped);
}

gint getValue(GstColorBalance* balance, GstColorBalanceChannel* channel) {
    const char* control = controlOf(channel);
    if (control == nullptr) return 0;
    gint value = 0;
    g_object_get(balance, propertyName(control).c_str(), &value, nullptr);
    return value;
}

GstColorBalanceType balanceType(GstColorBalance* /*balance*/) {
    return GST_COLOR_BALANCE_HARDWARE;
}

}  // namespace

void initColorBalance(GstColorBalanceInterface* iface) {
    iface->list_channels = listChannels;
    iface->set_value = setValue;
    iface->get_value = getValue;
    iface->get_balance_type = balanceType;
}

// Orientation codes: 0 normal, 1 rotated 180 degrees, 2 mirrored, 3 flipped.
std::optional<int> orientationOfDirection(int direction) {
    switch (direction) {
    case GST_VIDEO_ORIENTATION_IDENTITY: return 0;
    case GST_VIDEO_ORIENTATION_180: return 1;
    case GST_VIDEO_ORIENTATION_HORIZ: return 2;
    case GST_VIDEO_ORIENTATION_VERT: return 3;
    default: return std::nullopt;
    }
}

GstVideoOrientationMethod directionOfOrientation(int orientation) {
    switch (orientation) {
    case 1: return GST_VIDEO_ORIENTATION_180;
    case 2: return GST_VIDEO_ORIENTATION_HORIZ;
    case 3: return GST_VIDEO_ORIENTATION_VERT;
    default: return GST_VIDEO_ORIENTATION_IDENTITY;
    }
}

}  // namespace lirra::gst

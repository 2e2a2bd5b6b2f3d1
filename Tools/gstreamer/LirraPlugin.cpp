// The "lirra" plugin: the lirrasrc element and the device provider that
// lists cameras for it.
#include "DeviceProvider.hpp"
#include "LirraDebug.hpp"
#include "LirraBridge.h"
#include "LirraSrc.hpp"

#include <gst/gst.h>

namespace {

gboolean pluginInit(GstPlugin* plugin) {
    // Registration only: nothing here touches the camera bus, so the
    // registry's scan of the plugin stays quick.
    GST_DEBUG_CATEGORY_INIT(gst_lirra_src_debug, "lirrasrc", 0, "Lirra camera source and device provider");
    gboolean ok = GST_ELEMENT_REGISTER(lirrasrc, plugin);
    ok = GST_DEVICE_PROVIDER_REGISTER(lirradeviceprovider, plugin) && ok;
    return ok;
}

}  // namespace

#ifndef PACKAGE
#define PACKAGE "lirra"
#endif
#ifndef LIRRA_GST_ORIGIN
#define LIRRA_GST_ORIGIN "file:///usr/share/doc/Lirra/README.md"  // the build defines it
#endif

// GStreamer's descriptor macro casts its string constants itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-qual"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, lirra, "Lirra USB cameras: the lirrasrc source and its devices",
                  pluginInit, LIRRA_BRIDGE_VERSION_STRING, "MIT/X11", "Lirra", LIRRA_GST_ORIGIN)
#pragma GCC diagnostic pop

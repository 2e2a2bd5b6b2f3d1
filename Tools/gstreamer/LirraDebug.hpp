// The "lirrasrc" debug category (GST_DEBUG=lirrasrc:5), shared by the
// plugin's units; defined with the element, made when the plugin loads.
#pragma once

#include <gst/gst.h>

GST_DEBUG_CATEGORY_EXTERN(gst_lirra_src_debug);
#define GST_CAT_DEFAULT gst_lirra_src_debug

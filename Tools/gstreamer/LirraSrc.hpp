// lirrasrc: a live source of a Lirra camera's NV12 frames, on the library's
// public C interface.
//
// GStreamer's side of the element: the class, its properties, the caps it
// offers and fixes, the pool it copies frames into, the start (the boot)
// and stop (the library's teardown). The camera's side is SrcSession.
#pragma once

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define GST_TYPE_LIRRA_SRC (gst_lirra_src_get_type())
G_DECLARE_FINAL_TYPE(GstLirraSrc, gst_lirra_src, GST, LIRRA_SRC, GstPushSrc)

GST_ELEMENT_REGISTER_DECLARE(lirrasrc);

G_END_DECLS

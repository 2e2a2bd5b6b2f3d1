// lirradeviceprovider: the cameras the library lists, as GStreamer devices
// of class Video/Source (gst-device-monitor-1.0, GstDeviceMonitor). Each
// device carries the camera's MX id, name, state and whether it can be
// opened, offers the source's caps, and makes a lirrasrc bound to its
// camera. While monitored, the list is read again every second and the
// cameras that came, left or changed state are announced.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_LIRRA_DEVICE_PROVIDER (gst_lirra_device_provider_get_type())
G_DECLARE_FINAL_TYPE(GstLirraDeviceProvider, gst_lirra_device_provider, GST, LIRRA_DEVICE_PROVIDER, GstDeviceProvider)

#define GST_TYPE_LIRRA_DEVICE (gst_lirra_device_get_type())
G_DECLARE_FINAL_TYPE(GstLirraDevice, gst_lirra_device, GST, LIRRA_DEVICE, GstDevice)

GST_DEVICE_PROVIDER_REGISTER_DECLARE(lirradeviceprovider);

G_END_DECLS

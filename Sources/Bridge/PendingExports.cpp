// Exports whose subsystems are not wired yet: each returns its failure value.
#include "LirraBridge.h"

extern "C" {
// The entry array is left unwritten, so after the 0 a caller must not read any element.
LIRRA_API int lirra_list_devices(lirra_device_entry*, int) { return 0; }
// Neither the options nor the callback is used or kept, so this definition never delivers a frame.
LIRRA_API LirraDeviceHandle* lirra_open(const char*, const lirra_open_options*, lirra_frame_callback, void*) {
    return nullptr;
}
// Nothing to release, since the open above hands out no handle.
LIRRA_API void lirra_close(LirraDeviceHandle*) {}
// The buffer and the three int outputs keep their earlier contents; check the result before
// reading them.
LIRRA_API int lirra_get_info(LirraDeviceHandle*, char*, size_t, int*, int*, int*) { return 0; }
LIRRA_API int lirra_get_telemetry(LirraDeviceHandle*, lirra_telemetry*) { return 0; }
LIRRA_API void lirra_set_controls(LirraDeviceHandle*, const lirra_controls*) {}
LIRRA_API void lirra_trigger_autofocus(LirraDeviceHandle*) {}
LIRRA_API void lirra_set_focus_region(LirraDeviceHandle*, float, float, float, float) {}
LIRRA_API void lirra_set_af_region(LirraDeviceHandle*, float, float, float, float) {}
LIRRA_API void lirra_set_exposure_region(LirraDeviceHandle*, float, float, float, float) {}
}

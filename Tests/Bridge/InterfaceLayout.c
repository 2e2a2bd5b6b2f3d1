/* The public header compiled as C11 (warnings are errors for this file).
 * It reports the record layout the C compiler chose, so the C++ test can
 * check that a C host and the library agree field by field. */
#include "LirraBridge.h"

#include <stddef.h>

#define FIELD(type, field) offsetof(type, field)

/* Pinned here too: a C host built against a changed header fails to compile. */
_Static_assert(sizeof(lirra_open_options) == 32, "lirra_open_options size");
_Static_assert(sizeof(lirra_device_entry) == 136, "lirra_device_entry size");
_Static_assert(sizeof(lirra_controls) == 88, "lirra_controls size");
_Static_assert(sizeof(lirra_telemetry) == 32, "lirra_telemetry size");
_Static_assert(sizeof(bool) == 1, "one-byte booleans");

const size_t lirra_c_layout[] = {
    sizeof(lirra_open_options),
    FIELD(lirra_open_options, isp_scale_numerator),
    FIELD(lirra_open_options, isp_scale_denominator),
    FIELD(lirra_open_options, fps),
    FIELD(lirra_open_options, skip_isp_scale),
    FIELD(lirra_open_options, orientation),
    FIELD(lirra_open_options, tuning_blob_path),
    sizeof(lirra_device_entry),
    FIELD(lirra_device_entry, mxid),
    FIELD(lirra_device_entry, name),
    FIELD(lirra_device_entry, state),
    FIELD(lirra_device_entry, openable),
    sizeof(lirra_controls),
    FIELD(lirra_controls, auto_exposure),
    FIELD(lirra_controls, exposure_us),
    FIELD(lirra_controls, iso),
    FIELD(lirra_controls, exposure_compensation),
    FIELD(lirra_controls, ae_lock),
    FIELD(lirra_controls, af_mode),
    FIELD(lirra_controls, manual_focus),
    FIELD(lirra_controls, lens_position),
    FIELD(lirra_controls, af_lens_range),
    FIELD(lirra_controls, af_lens_min),
    FIELD(lirra_controls, af_lens_max),
    FIELD(lirra_controls, awb_mode),
    FIELD(lirra_controls, manual_white_balance),
    FIELD(lirra_controls, white_balance_k),
    FIELD(lirra_controls, awb_lock),
    FIELD(lirra_controls, anti_banding),
    FIELD(lirra_controls, sharpness),
    FIELD(lirra_controls, luma_denoise),
    FIELD(lirra_controls, chroma_denoise),
    FIELD(lirra_controls, brightness),
    FIELD(lirra_controls, contrast),
    FIELD(lirra_controls, saturation),
    sizeof(lirra_telemetry),
    FIELD(lirra_telemetry, latency_ms),
    FIELD(lirra_telemetry, frame_rate),
    FIELD(lirra_telemetry, exposure_us),
    FIELD(lirra_telemetry, iso),
    FIELD(lirra_telemetry, lens_position),
    FIELD(lirra_telemetry, color_temperature_k),
};
const size_t lirra_c_layout_count = sizeof lirra_c_layout / sizeof lirra_c_layout[0];

/* Function types as a C host sees them. */
static void on_line(const char* line, void* user) {
    (void)line;
    (void)user;
}
static void on_frame(const uint8_t* y, int32_t ys, const uint8_t* uv, int32_t uvs, int32_t w, int32_t h, int64_t ts,
                     void* user, double latency) {
    (void)y;
    (void)ys;
    (void)uv;
    (void)uvs;
    (void)w;
    (void)h;
    (void)ts;
    (void)user;
    (void)latency;
}
const lirra_boot_log_callback lirra_c_line_callback = on_line;
const lirra_frame_callback lirra_c_frame_callback = on_frame;

/*
 * minimal_host - a complete host of libLirraBridge, linked the usual way
 * (CMake package Lirra::Bridge or pkg-config lirra-bridge).
 *
 * Opens the first camera that can be opened (lirra_open without an id,
 * booting it when needed), waits for frames for a few seconds, prints the
 * telemetry and closes.
 *
 * Usage: minimal_host [SECONDS]   (default 2)
 * On the simulated camera bus: lirra exec -- ./minimal_host
 */
#define _POSIX_C_SOURCE 200809L

#include <LirraBridge.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Runs on the library's frame thread; the planes are valid during the call only. */
static void on_frame(const uint8_t* y, int32_t y_stride, const uint8_t* uv, int32_t uv_stride, int32_t width,
                     int32_t height, int64_t timestamp_ns, void* user, double latency_ms) {
    (void)y, (void)y_stride, (void)uv, (void)uv_stride, (void)width, (void)height;
    (void)timestamp_ns, (void)latency_ms;
    atomic_fetch_add((atomic_llong*)user, 1);
}

static void on_boot_log(const char* line, void* user) {
    (void)user;
    printf("boot: %s\n", line);
}

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? atoi(argv[1]) : 2;
    int i;

    printf("libLirraBridge %s\n", LIRRA_BRIDGE_VERSION_STRING);

    lirra_open_options options;
    memset(&options, 0, sizeof options);
    options.isp_scale_numerator = 1; /* 3840x2160 / 3 = 1280x720 */
    options.isp_scale_denominator = 3;
    options.fps = 30;

    atomic_llong frames = 0;
    lirra_set_boot_logger(on_boot_log, NULL);
    /* No id: the first camera that can be opened; the boot log names it. */
    LirraDeviceHandle* camera = lirra_open(NULL, &options, on_frame, &frames);
    lirra_set_boot_logger(NULL, NULL);
    if (camera == NULL) {
        fprintf(stderr, "minimal_host: cannot open a camera: %s\n", lirra_last_error());
        return 1;
    }

    /* Everything automatic (the starting record LirraBridge.h describes). */
    lirra_controls controls;
    memset(&controls, 0, sizeof controls);
    controls.auto_exposure = true;
    controls.exposure_us = 10000;
    controls.iso = 400;
    controls.af_mode = 3;
    controls.lens_position = 128;
    controls.af_lens_max = 255;
    controls.awb_mode = 1;
    controls.white_balance_k = 5000;
    controls.anti_banding = 3;
    lirra_set_controls(camera, &controls);

    struct timespec second = {1, 0};
    for (i = 0; i < (seconds > 0 ? seconds : 1); ++i) nanosleep(&second, NULL);

    lirra_telemetry t;
    int width = 0, height = 0;
    lirra_get_telemetry(camera, &t);
    lirra_get_info(camera, NULL, 0, NULL, &width, &height);
    lirra_close(camera);

    printf("%lld frames of %dx%d, %.1f fps, latency %.1f ms\n", (long long)atomic_load(&frames), width, height,
           t.frame_rate, t.latency_ms);
    return atomic_load(&frames) > 0 ? 0 : 1;
}

/*
 * host_example - the smallest host of libLirraBridge, in plain C.
 *
 * It does what a host application does: loads the library at run time with
 * dlopen (no link-time dependency), resolves the twelve lirra_* functions,
 * lists the cameras, opens the first one that can be opened, counts frames
 * for a few seconds while pushing a few controls, prints telemetry and
 * closes the session.
 *
 * Usage: host_example [LIBRARY [SECONDS]]
 *   LIBRARY  path of libLirraBridge (default: the one next to this program)
 *   SECONDS  how long to stream (default 3)
 */
#define _POSIX_C_SOURCE 200809L

#include "LirraBridge.h"

#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#ifdef __APPLE__
#define LIBRARY_FILE "libLirraBridge.dylib"
#else
#define LIBRARY_FILE "libLirraBridge.so"
#endif

/* The library's functions, resolved by name. */
typedef struct {
    void (*set_boot_logger)(lirra_boot_log_callback, void*);
    const char* (*last_error)(void);
    int (*list_devices)(lirra_device_entry*, int);
    LirraDeviceHandle* (*open)(const char*, const lirra_open_options*, lirra_frame_callback, void*);
    void (*close)(LirraDeviceHandle*);
    int (*get_info)(LirraDeviceHandle*, char*, size_t, int*, int*, int*);
    int (*get_telemetry)(LirraDeviceHandle*, lirra_telemetry*);
    void (*set_controls)(LirraDeviceHandle*, const lirra_controls*);
    void (*trigger_autofocus)(LirraDeviceHandle*);
    void (*set_focus_region)(LirraDeviceHandle*, float, float, float, float);
    void (*set_af_region)(LirraDeviceHandle*, float, float, float, float);
    void (*set_exposure_region)(LirraDeviceHandle*, float, float, float, float);
} bridge_api;

/* Written by the frame callback on the library's frame pump thread, read by
 * the main thread: atomics, no lock. */
typedef struct {
    atomic_llong frames;
    atomic_int width;
    atomic_int height;
} frame_counter;

static void on_boot_log(const char* line, void* user) {
    (void)user;
    printf("boot: %s\n", line);
    fflush(stdout);
}

/* Runs for every frame; the planes are only valid during the call. A real
 * host would copy or hand them on here and return quickly. */
static void on_frame(const uint8_t* y_plane, int32_t y_stride, const uint8_t* uv_plane, int32_t uv_stride,
                     int32_t width, int32_t height, int64_t timestamp_ns, void* user, double sensor_to_host_ms) {
    frame_counter* counter = (frame_counter*)user;
    (void)y_plane;
    (void)y_stride;
    (void)uv_plane;
    (void)uv_stride;
    (void)timestamp_ns;
    (void)sensor_to_host_ms;
    atomic_store(&counter->width, width);
    atomic_store(&counter->height, height);
    atomic_fetch_add(&counter->frames, 1);
}

/* dlsym gives an object pointer; copying its bytes into the function pointer
 * is the conversion POSIX guarantees. */
static int resolve(void* library, const char* name, void* function_pointer, size_t size) {
    void* symbol = dlsym(library, name);
    if (symbol == NULL) {
        fprintf(stderr, "host_example: %s not found in the library\n", name);
        return 0;
    }
    memcpy(function_pointer, &symbol, size);
    return 1;
}

#define RESOLVE(field, name) ok &= resolve(library, name, (void*)&api->field, sizeof api->field)

static int resolve_all(void* library, bridge_api* api) {
    int ok = 1;
    RESOLVE(set_boot_logger, "lirra_set_boot_logger");
    RESOLVE(last_error, "lirra_last_error");
    RESOLVE(list_devices, "lirra_list_devices");
    RESOLVE(open, "lirra_open");
    RESOLVE(close, "lirra_close");
    RESOLVE(get_info, "lirra_get_info");
    RESOLVE(get_telemetry, "lirra_get_telemetry");
    RESOLVE(set_controls, "lirra_set_controls");
    RESOLVE(trigger_autofocus, "lirra_trigger_autofocus");
    RESOLVE(set_focus_region, "lirra_set_focus_region");
    RESOLVE(set_af_region, "lirra_set_af_region");
    RESOLVE(set_exposure_region, "lirra_set_exposure_region");
    return ok;
}

/* The library file next to this program (Linux: from /proc/self/exe). */
static void default_library_path(char* out, size_t size) {
    char exe[3072];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        char* slash;
        exe[n] = '\0';
        slash = strrchr(exe, '/');
        if (slash != NULL) {
            slash[1] = '\0';
            snprintf(out, size, "%s%s", exe, LIBRARY_FILE);
            return;
        }
    }
    snprintf(out, size, "%s", LIBRARY_FILE);
}

static void sleep_ms(long ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

static const char* state_name(lirra_device_state state) {
    switch (state) {
    case LIRRA_DEVICE_BOOTLOADER: return "bootloader";
    case LIRRA_DEVICE_BOOTED: return "booted";
    case LIRRA_DEVICE_FLASH_BOOTED: return "flash-booted";
    case LIRRA_DEVICE_UNBOOTED: return "unbooted";
    default: return "unknown";
    }
}

static void print_telemetry(const bridge_api* api, LirraDeviceHandle* handle) {
    lirra_telemetry t;
    memset(&t, 0, sizeof t);
    if (api->get_telemetry(handle, &t))
        printf("telemetry: %.1f fps, latency %.1f ms, exposure %d us, ISO %d, lens %d, %d K\n", t.frame_rate,
               t.latency_ms, (int)t.exposure_us, (int)t.iso, (int)t.lens_position, (int)t.color_temperature_k);
}

int main(int argc, char** argv) {
    char library_path[4096];
    int seconds = 3;
    void* library;
    bridge_api api;
    lirra_device_entry cameras[16];
    int count, i, chosen = -1;
    lirra_open_options options;
    lirra_controls controls;
    frame_counter counter;
    LirraDeviceHandle* handle;
    char sensor[64];
    int usb_speed = 0, width = 0, height = 0;
    long long frames;

    if (argc > 1)
        snprintf(library_path, sizeof library_path, "%s", argv[1]);
    else
        default_library_path(library_path, sizeof library_path);
    if (argc > 2) seconds = atoi(argv[2]);
    if (seconds < 1) seconds = 1;

    library = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "host_example: cannot load %s: %s\n", library_path, dlerror());
        return 1;
    }
    /* The library is never dlclose'd: the device library under it may keep
     * housekeeping threads until the process exits. */
    memset(&api, 0, sizeof api);
    if (!resolve_all(library, &api)) return 1;
    printf("loaded %s\n", library_path);

    count = api.list_devices(cameras, (int)(sizeof cameras / sizeof cameras[0]));
    printf("cameras: %d\n", count);
    for (i = 0; i < count; ++i) {
        printf("  %s  %s  %s  %s\n", cameras[i].mxid, cameras[i].name, state_name(cameras[i].state),
               cameras[i].openable ? "openable" : "not openable");
        if (chosen < 0 && cameras[i].openable) chosen = i;
    }
    if (chosen < 0) {
        const char* error = api.last_error();
        fprintf(stderr, "host_example: no camera to open%s%s\n", error[0] ? ": " : "", error);
        return 1;
    }

    memset(&options, 0, sizeof options);
    options.isp_scale_numerator = 1; /* 1/4 of 3840x2160: 960x540 */
    options.isp_scale_denominator = 4;
    options.fps = 30;
    options.skip_isp_scale = false;
    options.orientation = 0;
    options.tuning_blob_path = NULL;

    atomic_init(&counter.frames, 0);
    atomic_init(&counter.width, 0);
    atomic_init(&counter.height, 0);

    api.set_boot_logger(on_boot_log, NULL);
    printf("opening %s\n", cameras[chosen].mxid);
    handle = api.open(cameras[chosen].mxid, &options, on_frame, &counter);
    if (handle == NULL) {
        fprintf(stderr, "host_example: cannot open %s: %s\n", cameras[chosen].mxid, api.last_error());
        api.set_boot_logger(NULL, NULL);
        return 1;
    }

    memset(sensor, 0, sizeof sensor);
    api.get_info(handle, sensor, sizeof sensor, &usb_speed, NULL, NULL);
    printf("streaming: sensor %s, USB speed code %d\n", sensor, usb_speed);

    /* Manual exposure and white balance, then a metering region and a focus
     * sweep; the telemetry follows the manual values. */
    memset(&controls, 0, sizeof controls);
    controls.auto_exposure = false;
    controls.exposure_us = 10000;
    controls.iso = 400;
    controls.af_mode = 3;
    controls.awb_mode = 1;
    controls.manual_white_balance = true;
    controls.white_balance_k = 4000;
    api.set_controls(handle, &controls);
    api.set_exposure_region(handle, 0.25f, 0.25f, 0.5f, 0.5f);
    api.set_af_region(handle, 0.4f, 0.4f, 0.2f, 0.2f);
    api.set_focus_region(handle, 0.4f, 0.4f, 0.2f, 0.2f);
    api.trigger_autofocus(handle);

    for (i = 1; i <= seconds; ++i) {
        sleep_ms(1000);
        printf("after %d s: %lld frames\n", i, atomic_load(&counter.frames));
        fflush(stdout);
    }

    api.get_info(handle, NULL, 0, NULL, &width, &height);
    print_telemetry(&api, handle);
    api.close(handle);
    api.set_boot_logger(NULL, NULL);

    frames = atomic_load(&counter.frames);
    printf("closed: %lld frames of %dx%d\n", frames, width, height);
    if (frames == 0) {
        fprintf(stderr, "host_example: no frames arrived\n");
        return 1;
    }
    return 0;
}

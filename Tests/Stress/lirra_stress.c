/*
 * lirra_stress - drives libLirraBridge as no sensible host would.
 *
 * A plain C host that loads the library with dlopen and runs N host threads
 * for T seconds, each calling the twelve exports at random: opens and closes
 * of the same cameras from several threads, controls and regions with
 * hostile values (NaN, infinities, out of range), listings and boot-logger
 * switches while cameras boot. The simulated bus holds four cameras with
 * loss, failing sends and failing closes, and shows them on the emulated USB
 * bus (umockdev's preload, arranged by running under `lirra exec`).
 *
 * Failure (exit status 1): a call that has not returned for 30 s (watchdog),
 * or a session thread ("lirra-frames", "lirra-controls") still alive after
 * every session was closed. The sanitizers report on their own.
 *
 * Usage: lirra_stress LIBRARY
 *   environment: N threads (default 4), T seconds (default 5),
 *                LIRRA_STRESS_SEED (default: from the clock)
 * Prints the figures of the run: calls, opens, closes, frames.
 */
#define _GNU_SOURCE

#include "LirraBridge.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_THREADS 64
#define SLOTS 8
#define WATCHDOG_SECONDS 30

#if defined(__SANITIZE_ADDRESS__)
/* libusb keeps a device that left the emulated bus referenced by the
 * hotplug notice of its context until that context is exited; the probe's
 * contexts go with the unloaded library. Those are libusb's own objects:
 * the leak check looks at everything else. */
const char* __lsan_default_suppressions(void);
const char* __lsan_default_suppressions(void) {
    return "leak:libusb-1.0.so\n";
}
#endif

/* ------------------------------------------------------------------ */
/* The library, resolved by name                                       */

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

static bridge_api api;

static int resolve(void* library, const char* name, void* function_pointer, size_t size) {
    void* symbol = dlsym(library, name);
    if (symbol == NULL) {
        fprintf(stderr, "lirra_stress: %s missing\n", name);
        return 0;
    }
    memcpy(function_pointer, &symbol, size);
    return 1;
}

#define RESOLVE(field) resolve(library, "lirra_" #field, &api.field, sizeof api.field)

/* ------------------------------------------------------------------ */
/* Shared state                                                         */

static const char* const camera_ids[] = {"STRESS0WALK", "STRESS1LOST", "STRESS2SEND", "STRESS3CLOSE"};
#define CAMERAS ((int)(sizeof camera_ids / sizeof camera_ids[0]))

/* A session slot: host threads use the handle under the read lock; the one
 * that closes it takes it out under the write lock first, so no call with
 * the handle can overlap its close (the library's calling rule). */
typedef struct {
    pthread_rwlock_t lock;
    LirraDeviceHandle* handle;
} slot;

static slot slots[SLOTS];
static atomic_bool stopping;
static atomic_llong calls, opens, opened, closes, frames, lists, log_lines;
static atomic_llong progress; /* bumped by every completed call */
static char tuning_blob[PATH_MAX];

static void on_frame(const uint8_t* y, int32_t ys, const uint8_t* uv, int32_t uvs, int32_t w, int32_t h, int64_t t,
                     void* user, double latency) {
    (void)ys;
    (void)uvs;
    (void)t;
    (void)user;
    (void)latency;
    /* The planes are readable for the whole call. */
    volatile uint8_t sink = (uint8_t)(y[0] ^ y[(size_t)w * (size_t)h - 1] ^ uv[(size_t)w * (size_t)(h / 2) - 1]);
    (void)sink;
    atomic_fetch_add(&frames, 1);
}

static void on_log(const char* line, void* user) {
    (void)user;
    (void)line;
    atomic_fetch_add(&log_lines, 1);
}

static uint64_t next_random(uint64_t* state) {
    uint64_t x = *state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *state = x;
    return x;
}

static int below(uint64_t* state, int n) {
    return (int)(next_random(state) % (uint64_t)n);
}

static int32_t hostile_int(uint64_t* state) {
    static const int32_t edges[] = {0, 1, -1, INT32_MIN, INT32_MAX, 255, 256, 100000, -100000};
    if (below(state, 3) == 0) return edges[below(state, (int)(sizeof edges / sizeof edges[0]))];
    return (int32_t)(below(state, 40001) - 20000);
}

static float hostile_float(uint64_t* state) {
    switch (below(state, 8)) {
    case 0: return NAN;
    case 1: return INFINITY;
    case 2: return -INFINITY;
    case 3: return -0.5f;
    case 4: return 7.0f;
    case 5: return 1e30f;
    default: return (float)below(state, 1001) / 1000.0f;
    }
}

static void called(void) {
    atomic_fetch_add(&calls, 1);
    atomic_fetch_add(&progress, 1);
}

/* ------------------------------------------------------------------ */
/* One host thread                                                      */

static void do_open(uint64_t* rng) {
    lirra_open_options o;
    memset(&o, 0, sizeof o);
    /* Mostly downscales; sometimes values the library ignores (< 1) or a
     * scale the camera's ISP cannot do, which must fail the open cleanly. */
    o.isp_scale_numerator = below(rng, 8) ? 1 + below(rng, 2) : (below(rng, 2) ? -below(rng, 2) : hostile_int(rng));
    o.isp_scale_denominator = below(rng, 8) ? 8 + below(rng, 9) : (below(rng, 2) ? -below(rng, 2) : hostile_int(rng));
    o.fps = below(rng, 3) ? 30 : hostile_int(rng);
    o.skip_isp_scale = below(rng, 8) == 0;
    o.orientation = below(rng, 6) - 1;
    switch (below(rng, 6)) {
    case 0: o.tuning_blob_path = ""; break;
    case 1: o.tuning_blob_path = "/nonexistent/tuning.bin"; break;
    case 2: o.tuning_blob_path = tuning_blob; break;
    default: o.tuning_blob_path = NULL; break;
    }
    const char* id = camera_ids[below(rng, CAMERAS)];
    if (below(rng, 16) == 0) id = below(rng, 2) ? "" : "NO-SUCH-CAMERA";
    atomic_fetch_add(&opens, 1);
    LirraDeviceHandle* h = api.open(id, &o, on_frame, NULL);
    called();
    if (h == NULL) return;
    atomic_fetch_add(&opened, 1);
    /* Park it in a free slot, or close it at once when all are taken. */
    for (int i = 0; i < SLOTS; ++i) {
        slot* s = &slots[i];
        pthread_rwlock_wrlock(&s->lock);
        if (s->handle == NULL) {
            s->handle = h;
            h = NULL;
        }
        pthread_rwlock_unlock(&s->lock);
        if (h == NULL) return;
    }
    api.close(h);
    atomic_fetch_add(&closes, 1);
    called();
}

static void do_close(uint64_t* rng) {
    slot* s = &slots[below(rng, SLOTS)];
    pthread_rwlock_wrlock(&s->lock);
    LirraDeviceHandle* h = s->handle;
    s->handle = NULL;
    pthread_rwlock_unlock(&s->lock);
    api.close(h); /* null is accepted */
    if (h != NULL) atomic_fetch_add(&closes, 1);
    called();
}

static void do_session_call(uint64_t* rng) {
    slot* s = &slots[below(rng, SLOTS)];
    pthread_rwlock_rdlock(&s->lock);
    LirraDeviceHandle* h = s->handle; /* may be null: every call accepts it */
    switch (below(rng, 7)) {
    case 0: {
        lirra_controls c;
        memset(&c, 0, sizeof c);
        c.auto_exposure = below(rng, 2);
        c.exposure_us = hostile_int(rng);
        c.iso = hostile_int(rng);
        c.exposure_compensation = hostile_int(rng);
        c.ae_lock = below(rng, 2);
        c.af_mode = hostile_int(rng);
        c.manual_focus = below(rng, 2);
        c.lens_position = hostile_int(rng);
        c.af_lens_range = below(rng, 2);
        c.af_lens_min = hostile_int(rng);
        c.af_lens_max = hostile_int(rng);
        c.awb_mode = hostile_int(rng);
        c.manual_white_balance = below(rng, 2);
        c.white_balance_k = hostile_int(rng);
        c.awb_lock = below(rng, 2);
        c.anti_banding = hostile_int(rng);
        c.sharpness = hostile_int(rng);
        c.luma_denoise = hostile_int(rng);
        c.chroma_denoise = hostile_int(rng);
        c.brightness = hostile_int(rng);
        c.contrast = hostile_int(rng);
        c.saturation = hostile_int(rng);
        api.set_controls(h, &c);
        break;
    }
    case 1:
        api.set_focus_region(h, hostile_float(rng), hostile_float(rng), hostile_float(rng), hostile_float(rng));
        break;
    case 2: api.set_af_region(h, hostile_float(rng), hostile_float(rng), hostile_float(rng), hostile_float(rng)); break;
    case 3:
        api.set_exposure_region(h, hostile_float(rng), hostile_float(rng), hostile_float(rng), hostile_float(rng));
        break;
    case 4: api.trigger_autofocus(h); break;
    case 5: {
        char name[8];
        int speed = 0, width = 0, height = 0;
        const size_t size = (size_t)below(rng, (int)sizeof name + 1);
        api.get_info(h, below(rng, 4) ? name : NULL, size, below(rng, 2) ? &speed : NULL, &width,
                     below(rng, 2) ? &height : NULL);
        break;
    }
    default: {
        lirra_telemetry t;
        api.get_telemetry(h, below(rng, 8) ? &t : NULL);
        break;
    }
    }
    pthread_rwlock_unlock(&s->lock);
    called();
}

static void* host_thread(void* arg) {
    uint64_t rng = (uint64_t)(uintptr_t)arg;
    while (!atomic_load(&stopping)) {
        const int action = below(&rng, 100);
        if (action < 6) {
            do_open(&rng);
        } else if (action < 11) {
            do_close(&rng);
        } else if (action < 15) {
            lirra_device_entry entries[8];
            const int capacity = below(&rng, 9);
            api.list_devices(capacity == 0 && below(&rng, 2) ? NULL : entries, capacity);
            atomic_fetch_add(&lists, 1);
            called();
        } else if (action < 18) {
            api.set_boot_logger(below(&rng, 2) ? on_log : NULL, NULL);
            called();
        } else if (action < 22) {
            char copy[256];
            snprintf(copy, sizeof copy, "%s", api.last_error());
            called();
        } else {
            do_session_call(&rng);
        }
        if (below(&rng, 4) == 0) usleep(200);
    }
    return NULL;
}

/* Ends the run as a failure when no call has completed for 30 s. */
static void* watchdog(void* arg) {
    (void)arg;
    long long last = -1;
    int quiet = 0;
    while (!atomic_load(&stopping)) {
        sleep(1);
        const long long now = atomic_load(&progress);
        quiet = now == last ? quiet + 1 : 0;
        last = now;
        if (quiet >= WATCHDOG_SECONDS) {
            fprintf(stderr, "lirra_stress: FAIL: no call completed for %d s (calls so far %lld)\n", WATCHDOG_SECONDS,
                    now);
            _exit(1);
        }
    }
    return NULL;
}

/* Threads of this process named like a session thread. */
static int session_threads(void) {
    DIR* tasks = opendir("/proc/self/task");
    struct dirent* entry;
    int count = 0;
    if (tasks == NULL) return 0;
    while ((entry = readdir(tasks)) != NULL) {
        char path[300], name[32] = "";
        if (entry->d_name[0] == '.') continue;
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
        FILE* f = fopen(path, "r");
        if (f == NULL) continue;
        if (fgets(name, sizeof name, f) != NULL) {
            name[strcspn(name, "\n")] = '\0';
            if (strcmp(name, "lirra-frames") == 0 || strcmp(name, "lirra-controls") == 0) ++count;
        }
        fclose(f);
    }
    closedir(tasks);
    return count;
}

static const char* scenario_json =
    "{\"timeScale\":0.01,\"cameras\":["
    "{\"mxid\":\"STRESS0WALK\",\"name\":\"1.1\",\"state\":\"camera-mode\",\"latencyMs\":5},"
    "{\"mxid\":\"STRESS1LOST\",\"name\":\"1.2\",\"state\":\"unbooted\",\"latencyMs\":5,"
    "\"faults\":{\"lostAfterFrames\":40}},"
    "{\"mxid\":\"STRESS2SEND\",\"name\":\"1.3\",\"state\":\"bootloader\",\"latencyMs\":5,"
    "\"faults\":{\"sendFailsAfter\":5}},"
    "{\"mxid\":\"STRESS3CLOSE\",\"name\":\"1.4\",\"state\":\"booted\",\"latencyMs\":5,"
    "\"faults\":{\"closeFails\":\"X_LINK_ERROR on close\"}}]}";

static int env_int(const char* name, int fallback, int low, int high) {
    const char* text = getenv(name);
    if (text == NULL || *text == '\0') return fallback;
    char* end = NULL;
    long v = strtol(text, &end, 10);
    if (*end != '\0' || v < low || v > high) {
        fprintf(stderr, "lirra_stress: %s must be a whole number from %d to %d\n", name, low, high);
        exit(2);
    }
    return (int)v;
}

int main(int argc, char** argv) {
    if (argc != 2 || strlen(argv[1]) >= PATH_MAX) {
        fprintf(stderr, "usage: [N=threads] [T=seconds] %s LIBRARY\n", argv[0]);
        return 2;
    }
    const int threads = env_int("N", 4, 1, MAX_THREADS);
    const int seconds = env_int("T", 5, 1, 24 * 3600);
    const uint64_t seed = (uint64_t)env_int("LIRRA_STRESS_SEED", (int)(time(NULL) & 0x7fffffff), 0, INT_MAX) | 1u;

    /* The scenario and a small tuning blob in a scratch directory. */
    char dir[] = "/tmp/lirra-stress-XXXXXX";
    char scenario[PATH_MAX];
    if (mkdtemp(dir) == NULL) {
        perror("lirra_stress: mkdtemp");
        return 2;
    }
    snprintf(scenario, sizeof scenario, "%s/scenario.json", dir);
    snprintf(tuning_blob, sizeof tuning_blob, "%s/tuning.bin", dir);
    FILE* f = fopen(scenario, "w");
    if (f == NULL || fputs(scenario_json, f) < 0 || fclose(f) != 0) return 2;
    f = fopen(tuning_blob, "w");
    if (f == NULL || fputs("tuning", f) < 0 || fclose(f) != 0) return 2;
    setenv("LIRRA_SIM_SCENARIO", scenario, 1);

    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "lirra_stress: cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }
    if (!(RESOLVE(set_boot_logger) && RESOLVE(last_error) && RESOLVE(list_devices) && RESOLVE(open) && RESOLVE(close) &&
          RESOLVE(get_info) && RESOLVE(get_telemetry) && RESOLVE(set_controls) && RESOLVE(trigger_autofocus) &&
          RESOLVE(set_focus_region) && RESOLVE(set_af_region) && RESOLVE(set_exposure_region)))
        return 2;

    for (int i = 0; i < SLOTS; ++i) pthread_rwlock_init(&slots[i].lock, NULL);
    printf("lirra_stress: %d threads for %d s, seed %llu\n", threads, seconds, (unsigned long long)seed);
    fflush(stdout);

    pthread_t hosts[MAX_THREADS];
    pthread_t dog;
    pthread_create(&dog, NULL, watchdog, NULL);
    for (int i = 0; i < threads; ++i)
        pthread_create(&hosts[i], NULL, host_thread, (void*)(uintptr_t)(seed * (uint64_t)(2 * i + 1)));
    sleep((unsigned)seconds);
    atomic_store(&stopping, 1);
    for (int i = 0; i < threads; ++i) pthread_join(hosts[i], NULL);
    pthread_join(dog, NULL);

    /* Close what is left; then no session thread may remain. */
    for (int i = 0; i < SLOTS; ++i) {
        if (slots[i].handle != NULL) {
            api.close(slots[i].handle);
            slots[i].handle = NULL;
            atomic_fetch_add(&closes, 1);
        }
        pthread_rwlock_destroy(&slots[i].lock);
    }
    api.set_boot_logger(NULL, NULL);
    const int left = session_threads();

    printf(
        "lirra_stress: calls %lld, opens %lld (%lld succeeded), closes %lld, frames %lld, listings %lld, "
        "boot-log lines %lld\n",
        (long long)atomic_load(&calls), (long long)atomic_load(&opens), (long long)atomic_load(&opened),
        (long long)atomic_load(&closes), (long long)atomic_load(&frames), (long long)atomic_load(&lists),
        (long long)atomic_load(&log_lines));
    unlink(scenario);
    unlink(tuning_blob);
    rmdir(dir);
    if (left != 0) {
        fprintf(stderr, "lirra_stress: FAIL: %d session thread(s) still running after every close\n", left);
        return 1;
    }
    if (atomic_load(&opened) != atomic_load(&closes)) {
        fprintf(stderr, "lirra_stress: FAIL: %lld sessions opened but %lld closed\n", (long long)atomic_load(&opened),
                (long long)atomic_load(&closes));
        return 1;
    }
    printf("lirra_stress: ok\n");
    return 0;
}

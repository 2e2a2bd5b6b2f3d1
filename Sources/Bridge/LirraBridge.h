/*
 * LirraBridge.h - the C interface of libLirraBridge.
 *
 * A host application lists cameras, opens one camera per session, receives
 * NV12 frames through a callback, reads telemetry, pushes image controls and
 * region commands, and follows the boot through timestamped log lines.
 *
 * Conventions shared by every function:
 *  - No function raises an exception or returns an error code. A failing call
 *    returns its failure value (NULL, 0, or nothing) and first records a
 *    human-readable text that lirra_last_error() returns. A successful call
 *    never clears that text.
 *  - A NULL session handle is ignored silently (nothing happens, 0 where a
 *    result exists, the last-error text is left alone).
 *  - Records use natural C alignment; their layout is the binary interface
 *    with hosts built separately and never changes.
 *  - Unless stated otherwise, every function may be called from any thread.
 */
#ifndef LIRRA_BRIDGE_H
#define LIRRA_BRIDGE_H

/* Version of this interface and of the library that ships it (the build
 * reads these lines; they are the project's only statement of its version).
 * Libraries with the same major version keep the binary interface: a host
 * built against 0.2 runs with any later 0.x library (soname libLirraBridge.so.0). */
#define LIRRA_BRIDGE_VERSION_MAJOR 0
#define LIRRA_BRIDGE_VERSION_MINOR 2
#define LIRRA_BRIDGE_VERSION_PATCH 0
#define LIRRA_BRIDGE_STRINGIFY_(x) #x
#define LIRRA_BRIDGE_STRINGIFY(x) LIRRA_BRIDGE_STRINGIFY_(x)
#define LIRRA_BRIDGE_VERSION_STRING                    \
    LIRRA_BRIDGE_STRINGIFY(LIRRA_BRIDGE_VERSION_MAJOR) \
    "." LIRRA_BRIDGE_STRINGIFY(LIRRA_BRIDGE_VERSION_MINOR) "." LIRRA_BRIDGE_STRINGIFY(LIRRA_BRIDGE_VERSION_PATCH)
/* One number for comparisons: LIRRA_BRIDGE_VERSION >= LIRRA_BRIDGE_MAKE_VERSION(0, 2, 0). */
#define LIRRA_BRIDGE_MAKE_VERSION(major, minor, patch) ((major)*10000 + (minor)*100 + (patch))
#define LIRRA_BRIDGE_VERSION \
    LIRRA_BRIDGE_MAKE_VERSION(LIRRA_BRIDGE_VERSION_MAJOR, LIRRA_BRIDGE_VERSION_MINOR, LIRRA_BRIDGE_VERSION_PATCH)

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(LIRRA_BRIDGE_BUILDING) && (defined(__GNUC__) || defined(__clang__))
#define LIRRA_API __attribute__((visibility("default")))
#else
#define LIRRA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------- */
/* Records and callback types                                             */
/* ---------------------------------------------------------------------- */

/* One open camera session. Opaque: the host only holds pointers returned by
 * lirra_open and hands them back until it calls lirra_close once. */
typedef struct LirraDeviceHandle LirraDeviceHandle;

/* Receives one boot-log line "[  s.ss s] text".
 * line: NUL-terminated, at most 511 bytes; it lives in the caller's stack
 *       frame and is valid only during the call: copy what you keep.
 * user: the pointer given to lirra_set_boot_logger, unchanged.
 * Threads: runs on the thread that produced the line (the host thread inside
 * lirra_open, the boot watcher, a session's frame pump, a device close's
 * thread reporting a failed close) while the library's boot-log lock is
 * held, so lines never overlap. From the start of the process's exit or the
 * library's unload it is never called again, nor is any frame callback: the
 * host's static objects may be gone by then. Return promptly and do not
 * throw. lirra_open, lirra_close and lirra_set_boot_logger called from inside
 * it do nothing (lirra_open returns NULL) and record a last-error text: they
 * would wait for that lock. The other functions may be called. */
typedef void (*lirra_boot_log_callback)(const char* line, void* user);

/* Receives one NV12 frame.
 * y_plane:  luma plane, height rows of width bytes (y_stride == width).
 * uv_plane: interleaved chroma plane, height/2 rows of width bytes, at
 *           y_plane + width * height (uv_stride == width).
 * timestamp_ns: host monotonic clock, read just after the frame was taken
 *           from the device queue.
 * user:     the pointer given to lirra_open, unchanged.
 * sensor_to_host_ms: this frame's sensor-to-host latency.
 * Threads: runs on the session's frame pump with no library lock held; it may
 * call the other functions except lirra_close for its own session. The plane
 * pointers point into the library's frame and are valid only during the
 * call: copy what you keep. Return promptly: frames arriving meanwhile
 * replace each other and only the newest is delivered next. */
typedef void (*lirra_frame_callback)(const uint8_t* y_plane, int32_t y_stride, const uint8_t* uv_plane,
                                     int32_t uv_stride, int32_t width, int32_t height, int64_t timestamp_ns, void* user,
                                     double sensor_to_host_ms);

/* Capture options for lirra_open; read during the call only. */
typedef struct lirra_open_options {
    int32_t isp_scale_numerator;   /* ISP scale, used only when both are >= 1 */
    int32_t isp_scale_denominator; /* and skip_isp_scale is false            */
    int32_t fps;                   /* < 1 gives 1, >= 42 gives 42             */
    bool skip_isp_scale;           /* true: no ISP scale (lowest bit read)    */
    int32_t orientation;           /* 1 rotate 180, 2 mirror, 3 flip, else as delivered */
    const char* tuning_blob_path;  /* camera tuning blob; NULL or "" for none */
} lirra_open_options;

/* State codes of a listed camera (lirra_device_entry.state). Fixed values. */
typedef int32_t lirra_device_state;
enum {
    LIRRA_DEVICE_UNKNOWN = 0,
    LIRRA_DEVICE_BOOTLOADER = 1,
    LIRRA_DEVICE_BOOTED = 2,
    LIRRA_DEVICE_FLASH_BOOTED = 3,
    LIRRA_DEVICE_UNBOOTED = 4
};

/* One listed camera, written whole by lirra_list_devices (text fields are
 * zero past their terminating NUL). */
typedef struct lirra_device_entry {
    char mxid[64];            /* MX id, cut to at most 63 bytes           */
    char name[64];            /* device name, cut to at most 63 bytes     */
    lirra_device_state state; /* a LIRRA_DEVICE_* code                    */
    bool openable;            /* lirra_open can take this camera over     */
} lirra_device_entry;

/* The complete set of image controls. Values are stored raw and clamped to
 * the camera's ranges only when sent; out-of-range values are never an error.
 *
 * A host filling one by hand starts from everything automatic and gives the
 * manual values something usable for when their switch is turned on later:
 *
 *     lirra_controls c;
 *     memset(&c, 0, sizeof c);
 *     c.auto_exposure = true;    (manual values below apply when false)
 *     c.exposure_us = 10000;
 *     c.iso = 400;
 *     c.af_mode = 3;             (continuous video autofocus)
 *     c.lens_position = 128;     (applies when manual_focus is true)
 *     c.af_lens_max = 255;       (full travel if af_lens_range is turned on)
 *     c.awb_mode = 1;            (automatic white balance)
 *     c.white_balance_k = 5000;  (applies when manual_white_balance is true)
 *     c.anti_banding = 3;        (automatic flicker detection)
 *
 * All other fields 0: no locks, no compensation, the camera's own sharpness,
 * denoise, brightness, contrast and saturation. */
typedef struct lirra_controls {
    bool auto_exposure;            /* true: automatic exposure              */
    int32_t exposure_us;           /* manual exposure time, 1..33000        */
    int32_t iso;                   /* manual sensitivity, 100..1600         */
    int32_t exposure_compensation; /* automatic exposure steps, -9..9       */
    bool ae_lock;                  /* lock automatic exposure               */
    int32_t af_mode;               /* 0 off, 1 auto, 2 macro, 3 continuous video,
                                      4 continuous picture, 5 EDOF          */
    bool manual_focus;             /* true: lens_position applies           */
    int32_t lens_position;         /* manual lens position, 0..255          */
    bool af_lens_range;            /* restrict autofocus to min..max        */
    int32_t af_lens_min;           /* one end of the range, 0..255          */
    int32_t af_lens_max;           /* other end of the range, 0..255        */
    int32_t awb_mode;              /* 1 auto ... 8 shade                    */
    bool manual_white_balance;     /* true: white_balance_k applies         */
    int32_t white_balance_k;       /* colour temperature, 1000..12000       */
    bool awb_lock;                 /* lock automatic white balance          */
    int32_t anti_banding;          /* 0 off, 1 50 Hz, 2 60 Hz, 3 auto       */
    int32_t sharpness;             /* 0..4                                  */
    int32_t luma_denoise;          /* 0..4                                  */
    int32_t chroma_denoise;        /* 0..4                                  */
    int32_t brightness;            /* -10..10                               */
    int32_t contrast;              /* -10..10                               */
    int32_t saturation;            /* -10..10                               */
} lirra_controls;

/* Streaming statistics; all zero before the first frame. */
typedef struct lirra_telemetry {
    double latency_ms;           /* median sensor-to-host latency, last <= 60 frames */
    double frame_rate;           /* frames per second over the last <= 60 arrivals  */
    int32_t exposure_us;         /* of the most recent frame */
    int32_t iso;                 /* of the most recent frame */
    int32_t lens_position;       /* of the most recent frame, 0..255 */
    int32_t color_temperature_k; /* of the most recent frame */
} lirra_telemetry;

/* ---------------------------------------------------------------------- */
/* Functions                                                              */
/* ---------------------------------------------------------------------- */

/* Installs the boot-log sink (NULL switches the log off). Once this returns,
 * no delivery to the previous callback is running and none will follow.
 * Does not reset the log's time base. Fails (with a last-error text) only
 * when called from inside the boot-log callback. */
LIRRA_API void lirra_set_boot_logger(lirra_boot_log_callback callback, void* user);

/* The text of the most recent failure recorded by any thread; empty before
 * the first failure, never NULL, never cleared by a successful call.
 * The text is copied into storage owned by the calling thread: the pointer
 * stays valid until the same thread calls lirra_last_error again (or ends). */
LIRRA_API const char* lirra_last_error(void);

/* Lists attached cameras into entries[0 .. capacity-1] in enumeration order.
 * Returns the number written (0 when there is none, capacity < 1, or on
 * failure, with the reason in lirra_last_error). Slots past the result are
 * left untouched; entries may be NULL when capacity < 1. Blocks for one bus
 * enumeration plus a USB scan per booted camera; it never waits for a
 * device close that lirra_close left running: that camera is listed as not
 * openable until its close is done. */
LIRRA_API int lirra_list_devices(lirra_device_entry* entries, int capacity);

/* Opens a streaming session on the camera with MX id device_id.
 * Without an id (NULL or "") it opens the first camera that can be opened,
 * in listing order (lirra_list_devices' openable), exactly as if that id had
 * been given: a camera in camera mode is walked, a close of a camera this
 * process runs is waited for first (see lirra_close), and the boot log says
 * which camera was chosen ("camera ID chosen: the first listed that can be
 * opened"). With none openable now, a camera left booted by a process that
 * ended is chosen (see below). Cameras listed but none openable: NULL, "no
 * openable camera among the N listed". No camera listed at all: the device library chooses (and
 * waits a few seconds for one). Blocks for the whole boot, which can take
 * tens of seconds: call it from a thread that may block. options must not be
 * NULL and is read during the call only. on_frame may be NULL (frames are then
 * consumed for telemetry only) and may run before lirra_open returns.
 * A camera another process streams from is refused at once ("camera ID is
 * in use by another process"); one left booted by a process that ended is
 * waited for (at most 10 s, logged) until its watchdog has reset it.
 * Returns the session, or NULL with the reason in lirra_last_error. */
LIRRA_API LirraDeviceHandle* lirra_open(const char* device_id, const lirra_open_options* options,
                                        lirra_frame_callback on_frame, void* user);

/* Stops the session's threads and releases the camera; the handle is invalid
 * afterwards. Call exactly once per session and never from inside that
 * session's frame callback. After it returns the frame callback is never
 * called again, the session's threads have ended and its memory is the
 * library's. A call from inside the session's own frame callback closes
 * nothing: it records a last-error text and returns, and the session keeps
 * streaming until it is closed from another thread; so does a call from
 * inside the boot-log callback.
 * Never waits for the camera: it costs the current pass of the session's two
 * threads (a frame callback in progress). The device close itself (the
 * camera's reset, then up to about 1.5 s on a real camera while the device
 * library looks for it coming back and ends its link threads) runs on a
 * thread of the library after this returns. Until it is done:
 *  - lirra_open of that camera (or without an id, while any close runs)
 *    waits for it, at most 10 s, with boot-log lines saying so; past that
 *    bound it logs that the close still runs and goes on;
 *  - lirra_list_devices does not wait: it lists the camera, when it is on
 *    the bus, as not openable;
 *  - the library's unload and the process's exit wait for it, at most 10 s,
 *    silently (no callback runs then).
 * A close that hangs holds up nothing else: an open of another camera does
 * not wait for it. A failing device close is found when it fails, that is
 * up to a second or two after lirra_close has returned. It always reaches
 * the boot log with the camera's id ("camera ID: close failed: ..."); it
 * becomes the last error ("close failed: ...") only if no other failure was
 * recorded after that lirra_close returned, so it never replaces a newer
 * failure (an open that failed meanwhile keeps its text). The session is
 * released anyway.
 * Keeping warm: with the environment variable LIRRA_KEEP_WARM_MS (whole
 * milliseconds, read when the library is loaded; unset or 0: off) the
 * session ends the same way, but the camera's connection is kept for that
 * long with its sensor stopped (no frame leaves the camera). A lirra_open of
 * the same camera with the same options within that time restarts the
 * sensor on it, and the first frame follows within a frame interval or two
 * instead of a whole boot. Other options, another camera, the time running
 * out or the library's unload close the connection on a thread of the
 * library (a failing close is recorded as above). While warm, the camera is
 * listed as booted and openable (by this process). */
LIRRA_API void lirra_close(LirraDeviceHandle* handle);

/* USB link speed codes that lirra_get_info reports (the device library's
 * own numbering). A camera streams 4K NV12 only at SuperSpeed or better. On
 * a slower link (a USB 2 cable, hub or port) that cannot carry the NV12 of
 * the asked size and rate, lirra_open has the camera send MJPEG and the
 * library decodes it: frames still reach the callback as NV12 of the asked
 * size, and the boot log says so ("USB link: ... transport: MJPEG ...").
 * With the environment variable LIRRA_TRANSPORT=raw (read when the library
 * is loaded) the frames stay raw NV12 at whatever rate the link gives. */
enum {
    LIRRA_USB_SPEED_UNKNOWN = 0,
    LIRRA_USB_SPEED_LOW = 1,       /* 1.5 Mbit/s */
    LIRRA_USB_SPEED_FULL = 2,      /* 12 Mbit/s */
    LIRRA_USB_SPEED_HIGH = 3,      /* 480 Mbit/s, USB 2 */
    LIRRA_USB_SPEED_SUPER = 4,     /* 5 Gbit/s, USB 3 */
    LIRRA_USB_SPEED_SUPER_PLUS = 5 /* 10 Gbit/s and more */
};

/* Reports the sensor name (bounded copy: at most sensor_name_size - 1 bytes
 * plus NUL), the USB speed code (a LIRRA_USB_SPEED_* value) and the size of
 * the most recent frame (0 before the first). Any out-pointer may be NULL and the size may be 0; those
 * outputs are skipped. Returns 1, or 0 for a NULL handle. */
LIRRA_API int lirra_get_info(LirraDeviceHandle* handle, char* sensor_name, size_t sensor_name_size, int* usb_speed,
                             int* width, int* height);

/* Copies a consistent snapshot of the session's telemetry into *out.
 * Returns 1, or 0 when handle or out is NULL (nothing written). */
LIRRA_API int lirra_get_telemetry(LirraDeviceHandle* handle, lirra_telemetry* out);

/* Stores a complete control record (copied; controls must not be NULL when
 * handle is not). The session's control worker sends what changed within
 * about 33 ms. Never waits for the camera, never fails. */
LIRRA_API void lirra_set_controls(LirraDeviceHandle* handle, const lirra_controls* controls);

/* Starts one autofocus sweep in the camera's current focus mode. Sends on
 * the calling thread; a failing send is recorded in lirra_last_error. */
LIRRA_API void lirra_trigger_autofocus(LirraDeviceHandle* handle);

/* Region commands. x, y, w, h are fractions of the sensor frame (0,0 top
 * left, 1,1 bottom right); the region is clamped into the sensor and is at
 * least one pixel. Each sends one message on the calling thread; a failing
 * send is recorded in lirra_last_error.
 *  - focus region: autofocus (mode auto) and exposure metering on the region,
 *    then a focus sweep;
 *  - af region: autofocus on the region, then a focus sweep;
 *  - exposure region: exposure metering on the region. */
LIRRA_API void lirra_set_focus_region(LirraDeviceHandle* handle, float x, float y, float w, float h);
LIRRA_API void lirra_set_af_region(LirraDeviceHandle* handle, float x, float y, float w, float h);
LIRRA_API void lirra_set_exposure_region(LirraDeviceHandle* handle, float x, float y, float w, float h);

#ifdef __cplusplus
}
#endif

#endif /* LIRRA_BRIDGE_H */

/* Calls each of the library's twelve functions once, as a host built with
 * the LirraBridge module would. Included by the C and the Objective-C
 * program after each brought the module in its own way. The open call runs
 * only when asked (it may wait for a camera); every other call is safe
 * without one: the session functions ignore a NULL handle. */
#include <stdio.h>

static void moduleHostLog(const char* line, void* user) {
    (void)user;
    puts(line);
}

static int callEveryExport(int open) {
    lirra_set_boot_logger(moduleHostLog, NULL);
    lirra_device_entry entries[4];
    const int listed = lirra_list_devices(entries, 4);
    LirraDeviceHandle* handle = NULL;
    if (open) {
        lirra_open_options options = {1, 3, 30, false, 0, NULL};
        handle = lirra_open(NULL, &options, NULL, NULL);
    }
    char sensor[32] = "";
    int speed = 0, width = 0, height = 0;
    const int info = lirra_get_info(handle, sensor, sizeof sensor, &speed, &width, &height);
    lirra_telemetry telemetry;
    const int got = lirra_get_telemetry(handle, &telemetry);
    lirra_controls controls = {0};
    lirra_set_controls(handle, &controls);
    lirra_trigger_autofocus(handle);
    lirra_set_focus_region(handle, 0.25f, 0.25f, 0.5f, 0.5f);
    lirra_set_af_region(handle, 0.25f, 0.25f, 0.5f, 0.5f);
    lirra_set_exposure_region(handle, 0.25f, 0.25f, 0.5f, 0.5f);
    lirra_close(handle);
    const char* error = lirra_last_error();
    lirra_set_boot_logger(NULL, NULL);
    printf("listed %d, info %d, telemetry %d, last error: %s\n", listed, info, got, error ? error : "(none)");
    /* Without a session the handle calls report failure. */
    return (listed >= 0 && (handle != NULL || (info == 0 && got == 0))) ? 0 : 1;
}

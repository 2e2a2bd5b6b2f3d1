/* Holds interface 0 of the emulated camera on port 6 for the interface
 * claim tests, as another process would: claims it (with auto-detach, as
 * XLink does), writes "y" (or "n") on stdout, then waits to be killed. It
 * reaches the test's bus through the preload the test process hands down. */
#include <libusb.h>
#include <stdio.h>
#include <unistd.h>

int main(void) {
    libusb_context* context = NULL;
    libusb_device_handle* handle = NULL;
    if (libusb_init(&context) == 0) {
        libusb_device** list = NULL;
        const ssize_t n = libusb_get_device_list(context, &list);
        for (ssize_t i = 0; i < n && handle == NULL; ++i) {
            struct libusb_device_descriptor d;
            if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == 0x03E7 &&
                libusb_get_port_number(list[i]) == 6 && libusb_open(list[i], &handle) != 0)
                handle = NULL;
        }
        if (list != NULL) libusb_free_device_list(list, 1);
    }
    int ok = handle != NULL;
    if (ok) {
        libusb_set_auto_detach_kernel_driver(handle, 1);
        ok = libusb_claim_interface(handle, 0) == 0;
    }
    fputs(ok ? "y" : "n", stdout);
    fflush(stdout);
    for (;;) pause();
}

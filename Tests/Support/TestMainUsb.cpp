// main() for test programs that use emulated USB devices. Re-executes the
// program with umockdev's preload library when it is not loaded yet, and
// refuses to run the tests without it: they would otherwise enumerate and
// open the real USB devices of the machine.
#include <gtest/gtest.h>

#include <cstdio>

#include "lirra/usbemu/EmulatedUsbBus.hpp"

// Sanitizer defaults for these programs, so that running them directly under
// an existing preload (LD_PRELOAD=libumockdev-preload.so.0, umockdev-wrapper)
// works as well as the re-exec does.
#if defined(__SANITIZE_ADDRESS__)
// The re-exec puts the ASan runtime first in LD_PRELOAD; a preload set up by
// someone else may not, and ASan would refuse to start.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() {
    return "verify_asan_link_order=0";
}
// libusb keeps a device that left the emulated bus referenced by its
// context's hotplug notice until the context is exited, which the probes'
// short-lived contexts may not see through: those are libusb's own objects,
// the leak check looks at everything else.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libusb-1.0.so\n";
}
#endif
#if defined(__SANITIZE_THREAD__)
// GLib's futex-based hand-overs between its threads (the testbed's worker
// serves the ioctls) are invisible to TSan; ignore what uninstrumented
// libraries do through intercepted functions, keep checking our own code.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
#endif

int main(int argc, char** argv) {
    lirra::usbemu::ensurePreload(argc, argv);
    if (!lirra::usbemu::preloadActive()) {
        std::fprintf(stderr,
                     "libumockdev-preload.so.0 is not loaded and could not be arranged; "
                     "not running tests against the real USB bus\n");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

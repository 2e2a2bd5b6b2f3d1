// main() for test programs that use emulated USB devices. Re-executes the
// program with umockdev's preload library when it is not loaded yet, and
// refuses to run the tests without it: they would otherwise enumerate and
// open the real USB devices of the machine.
#include <gtest/gtest.h>

#include <cstdio>

#include "lirra/usbemu/EmulatedUsbBus.hpp"

int main(int argc, char** argv)
{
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

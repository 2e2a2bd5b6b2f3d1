// The library's unload (dlclose) with a device close still running: the
// unload waits for the close, silently (no host callback runs once the
// unload has begun), and the camera's reset reached it. The library is
// loaded as a host loads it; the simulated bus it drives is the one this
// program links, so the test sees its cameras.
#include "LirraBridge.h"

#include <lirra/sim/Simulator.hpp>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<bool> gUnloading{false};
std::atomic<int> gCallsWhileUnloading{0};

// The boot-log callback: counts what the library delivers during dlclose.
void countWhileUnloading(const char*, void*) {
    if (gUnloading) ++gCallsWhileUnloading;
}

template <class Fn>
Fn symbol(void* lib, const char* name) {
    return reinterpret_cast<Fn>(::dlsym(lib, name));
}

TEST(LibraryUnload, WaitsForAPendingDeviceClose) {
    const std::string id = "UNLOAD0001";
    lirra::sim::loadScenario(R"({"timeScale": 0.01, "cameras": [{"mxid": ")" + id +
                             R"(", "name": "1.1", "state": "unbooted", "sensor": "IMX378", "latencyMs": 5}]})");
    void* lib = ::dlopen(LIRRA_BRIDGE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    const auto open = symbol<decltype(&lirra_open)>(lib, "lirra_open");
    const auto close = symbol<decltype(&lirra_close)>(lib, "lirra_close");
    const auto setLogger = symbol<decltype(&lirra_set_boot_logger)>(lib, "lirra_set_boot_logger");
    const auto lastError = symbol<decltype(&lirra_last_error)>(lib, "lirra_last_error");
    ASSERT_TRUE(open && close && setLogger && lastError);

    lirra_open_options options{};
    options.isp_scale_numerator = 1;
    options.isp_scale_denominator = 8;
    options.fps = 10;
    LirraDeviceHandle* h = open(id.c_str(), &options, nullptr, nullptr);
    ASSERT_NE(h, nullptr) << lastError();
    setLogger(&countWhileUnloading, nullptr);
    // Held: the close is certainly still running when the unload begins,
    // and let go while the unload waits for it.
    lirra::sim::holdDeviceCloses(true);
    close(h);
    EXPECT_EQ(lirra::sim::liveCounts().deviceConnections, 1);
    gUnloading = true;
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lirra::sim::holdDeviceCloses(false);
    });
    const int unloaded = ::dlclose(lib);
    gUnloading = false;
    release.join();
    ASSERT_EQ(unloaded, 0);
    // A library the loader kept (it may keep one with unique symbols) ran no
    // destructor: release the close and say so.
    if (::dlopen(LIRRA_BRIDGE_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD) != nullptr)
        GTEST_SKIP() << "the loader kept the library loaded";
    EXPECT_EQ(gCallsWhileUnloading, 0);
    EXPECT_EQ(lirra::sim::deviceResets(id), 1);
    EXPECT_EQ(lirra::sim::liveCounts().deviceConnections, 0);
}

}  // namespace

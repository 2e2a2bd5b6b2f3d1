// The library applies two depthai-core environment settings the moment it
// is loaded, replacing whatever the process had.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

TEST(LibraryLoad, ReplacesDepthaiEnvironmentSettings) {
    ::setenv("DEPTHAI_PROTOCOL", "tcpip", 1);
    ::setenv("DEPTHAI_CRASHDUMP_TIMEOUT", "9000", 1);

    void* lib = ::dlopen(LIRRA_BRIDGE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();

    EXPECT_EQ(std::string(std::getenv("DEPTHAI_PROTOCOL")), "usb");
    EXPECT_EQ(std::string(std::getenv("DEPTHAI_CRASHDUMP_TIMEOUT")), "0");

    // The last-error text starts empty, and the export resolves by its
    // undecorated name.
    using LastError = const char* (*)();
    auto lastError = reinterpret_cast<LastError>(::dlsym(lib, "lirra_last_error"));
    ASSERT_NE(lastError, nullptr);
    ASSERT_NE(lastError(), nullptr);
    EXPECT_STREQ(lastError(), "");
}

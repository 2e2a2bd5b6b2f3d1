// GStreamer set up for the plugin's tests: no system plugin, the built
// plugin scanned in process into a registry of this process's own.
#include <gst/gst.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string registry = std::string(LIRRA_TEST_WORK_DIR) + "/gst-registry-" + std::to_string(getpid()) + ".bin";
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
    setenv("GST_PLUGIN_PATH_1_0", LIRRA_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY_1_0", registry.c_str(), 1);
    setenv("GST_REGISTRY_FORK", "no", 1);
    gst_init(nullptr, nullptr);
    const int status = RUN_ALL_TESTS();
    unlink(registry.c_str());
    gst_deinit();
    return status;
}

// main() for the plugin's tests: GStreamer set up with no system plugin and,
// for the tests of the element, the built plugin and the few GStreamer
// plugins their pipelines use (linked into a folder of this process's own)
// scanned in process into a registry of this process's own.
#include <gst/gst.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GLib's type system, GStreamer's registry and the debug categories are
// allocated once and kept for the process's life (gst_deinit does not free
// them all), and allocations made inside GLib show no frame of ours beyond
// g_malloc: the leak check looks at everything else.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgstreamer-1.0.so\n";
}
#endif
#if defined(__SANITIZE_THREAD__)
// GLib's mutexes and condition variables are futexes TSan cannot see; ignore
// what the uninstrumented GLib and GStreamer do through intercepted
// functions and keep checking our own code.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
    std::string registry;
    std::string pluginDir;
    std::vector<std::string> links;
#ifdef LIRRA_GST_PLUGIN_DIR
    const std::string own = std::string(LIRRA_TEST_WORK_DIR) + "/gst-" + std::to_string(getpid());
    registry = own + "-registry.bin";
    pluginDir = own + "-plugins";
    mkdir(pluginDir.c_str(), 0755);
    const std::string system = LIRRA_GST_SYSTEM_PLUGIN_DIR;
    for (const auto& [from, name] :
         std::vector<std::pair<std::string, std::string>>{{LIRRA_GST_PLUGIN_DIR, "libgstlirra.so"},
                                                          {system, "libgstcoreelements.so"},
                                                          {system, "libgstvideoconvertscale.so"},
                                                          {system, "libgstapp.so"}}) {
        const std::string link = pluginDir + "/" + name;
        if (symlink((from + "/" + name).c_str(), link.c_str()) == 0) links.push_back(link);
    }
    setenv("GST_PLUGIN_PATH_1_0", pluginDir.c_str(), 1);
    setenv("GST_REGISTRY_1_0", registry.c_str(), 1);
    setenv("GST_REGISTRY_FORK", "no", 1);
#else
    setenv("GST_REGISTRY_UPDATE", "no", 1);
#endif
    gst_init(nullptr, nullptr);
    const int status = RUN_ALL_TESTS();
    if (!registry.empty()) unlink(registry.c_str());
    for (const auto& link : links) unlink(link.c_str());
    if (!pluginDir.empty()) rmdir(pluginDir.c_str());
    gst_deinit();
    return status;
}

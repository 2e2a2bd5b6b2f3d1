// Detecting and arranging umockdev's LD_PRELOAD library for the current
// process. Runs on the main thread at program start, before any other thread
// exists (ensurePreload may replace the process image).
#include "lirra/usbemu/EmulatedUsbBus.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace lirra::usbemu {
namespace {

constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";
constexpr const char* kPreloadMarker = "libumockdev-preload";
// Set on the re-exec so a process whose preload still does not take effect
// (library missing, loader refusing it) does not exec itself forever.
constexpr const char* kReexecGuard = "LIRRA_USBEMU_REEXEC";

// Path of the first mapped object whose file name contains `marker`, or "".
std::string mappedLibrary(const char* marker)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        const auto base = path.rfind('/');
        if (path.find(marker, base) != std::string::npos) return path;
    }
    return {};
}

// The sanitizer runtime this process was linked against, when it is a shared
// object. ASan refuses to start unless its runtime is the first object in the
// initial library list, so it has to precede the umockdev preload; the TSan
// runtime goes first for the same reason (its interceptors must wrap the
// preload's, not the other way round).
std::string sanitizerRuntime()
{
    for (const char* marker : {"libasan.so", "libtsan.so"}) {
        std::string path = mappedLibrary(marker);
        if (!path.empty()) return path;
    }
    return {};
}

std::vector<std::string> splitPreload(const char* value)
{
    std::vector<std::string> items;
    if (value == nullptr) return items;
    std::string current;
    for (const char* p = value;; ++p) {
        if (*p == ':' || *p == ' ' || *p == '\0') {
            if (!current.empty()) items.push_back(current);
            current.clear();
            if (*p == '\0') break;
        } else {
            current.push_back(*p);
        }
    }
    return items;
}

std::string joinPreload(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out.push_back(':');
        out += item;
    }
    return out;
}

// GLib hands work between its threads with futexes that ThreadSanitizer
// cannot see, so every hand-over inside GLib and umockdev (the testbed's
// worker thread serving the ioctls) would be reported as a race. Accesses
// that uninstrumented libraries make through intercepted functions are
// ignored instead; the project's own code stays fully checked.
void addThreadSanitizerOptions()
{
    constexpr const char* kOption = "ignore_noninstrumented_modules";
    const char* current = std::getenv("TSAN_OPTIONS");
    std::string options = current != nullptr ? current : "";
    if (options.find(kOption) != std::string::npos) return;
    if (!options.empty()) options.push_back(' ');
    options += kOption;
    options += "=1";
    setenv("TSAN_OPTIONS", options.c_str(), 1);
}

bool sameObject(const std::string& a, const std::string& b)
{
    if (a == b) return true;
    char ra[PATH_MAX];
    char rb[PATH_MAX];
    return realpath(a.c_str(), ra) != nullptr && realpath(b.c_str(), rb) != nullptr && std::strcmp(ra, rb) == 0;
}

}  // namespace

bool preloadActive()
{
    return !mappedLibrary(kPreloadMarker).empty();
}

void ensurePreload(int argc, char** argv)
{
    if (preloadActive()) {
        unsetenv(kReexecGuard);
        return;
    }
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;
    if (std::getenv(kReexecGuard) != nullptr) {
        std::fprintf(stderr, "usbemu: %s is not active after re-exec; check that it is installed\n", kPreloadLibrary);
        return;
    }

    // Executing /proc/self/exe itself breaks under valgrind; the resolved
    // path works everywhere.
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';

    const char* oldValue = std::getenv("LD_PRELOAD");
    const std::string oldPreload = oldValue != nullptr ? oldValue : "";
    const std::string runtime = sanitizerRuntime();
    std::vector<std::string> items;
    if (!runtime.empty()) items.push_back(runtime);
    items.emplace_back(kPreloadLibrary);
    for (const auto& item : splitPreload(oldValue)) {
        if (!runtime.empty() && sameObject(item, runtime)) continue;
        items.push_back(item);
    }

    const char* oldTsanValue = std::getenv("TSAN_OPTIONS");
    const std::string oldTsanOptions = oldTsanValue != nullptr ? oldTsanValue : "";
    const bool hadTsanOptions = oldTsanValue != nullptr;
    if (runtime.find("libtsan") != std::string::npos) addThreadSanitizerOptions();
    setenv("LD_PRELOAD", joinPreload(items).c_str(), 1);
    setenv(kReexecGuard, "1", 1);
    execv(exe, argv);

    // Only reached when the exec failed: leave the environment as it was.
    const int error = errno;
    if (hadTsanOptions)
        setenv("TSAN_OPTIONS", oldTsanOptions.c_str(), 1);
    else
        unsetenv("TSAN_OPTIONS");
    if (oldValue != nullptr)
        setenv("LD_PRELOAD", oldPreload.c_str(), 1);
    else
        unsetenv("LD_PRELOAD");
    unsetenv(kReexecGuard);
    std::fprintf(stderr, "usbemu: cannot re-exec %s: %s\n", exe, std::strerror(error));
}

}  // namespace lirra::usbemu

// Process-wide state: last-error text, boot-log sink and time base, and the
// depthai-core environment settings applied when the library is loaded.
#include "BridgeState.hpp"

#include "LirraBridge.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <mutex>

// The handle of this shared object, defined by the toolchain's start files;
// the C++ ABI's __cxa_atexit (<cxxabi.h>) ties exit-time work to it, as the
// compiler does for static objects' destructors.
extern "C" void* __dso_handle;  // NOLINT(bugprone-reserved-identifier): the toolchain's name

namespace lirra {
namespace {

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Applied at load, before any export can run: restrict depthai-core's
// default device search to USB and stop it from waiting for crash dumps.
struct DepthaiEnvironment {
    DepthaiEnvironment() {
        ::setenv("DEPTHAI_PROTOCOL", "usb", 1);
        ::setenv("DEPTHAI_CRASHDUMP_TIMEOUT", "0", 1);
    }
};

// LIRRA_KEEP_WARM_MS, in milliseconds; read at load, replaced only by tests.
std::atomic<long long> gKeepWarmMs{0};

struct KeepWarmSetting {
    KeepWarmSetting() { gKeepWarmMs.store(parseKeepWarmMs(std::getenv("LIRRA_KEEP_WARM_MS")).count()); }
};

// The declaration order below is the load order (error lock, last-error
// text, environment, keep-warm setting, boot-log lock); destruction at
// unload runs in reverse.
std::mutex gErrorMutex;
std::string gLastError;
std::uint64_t gFailures = 0;  // guarded by gErrorMutex
const DepthaiEnvironment gDepthaiEnvironment;
const KeepWarmSetting gKeepWarmSetting;
std::mutex gBootLogMutex;

// True on a thread while it runs the host's boot-log callback.
thread_local bool gInBootLogCallback = false;

// Set once, at the start of the process's exit or the library's unload.
std::atomic<bool> gHostCallbacksSilenced{false};

void silenceAtExit(void* /*unused*/) {
    silenceHostCallbacks();
}

// Guarded by gBootLogMutex.
lirra_boot_log_callback gBootLogCallback = nullptr;
void* gBootLogUser = nullptr;
std::int64_t gBootLogTimeBaseNs = 0;
MonotonicClockFn gBootLogClock = &steadyNowNs;

}  // namespace

void setError(const std::string& text) {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    gLastError = text;
    ++gFailures;
}

std::uint64_t failuresRecorded() {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    return gFailures;
}

bool setErrorUnlessNewer(const std::string& text, std::uint64_t failuresBefore) {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    if (gFailures != failuresBefore) return false;
    gLastError = text;
    ++gFailures;
    return true;
}

void bootLog(const std::string& text) {
    if (gHostCallbacksSilenced.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(gBootLogMutex);
    if (gBootLogCallback == nullptr || gHostCallbacksSilenced.load(std::memory_order_relaxed)) return;
    const double seconds = static_cast<double>(gBootLogClock() - gBootLogTimeBaseNs) / 1e9;
    char line[512];
    std::snprintf(line, sizeof line, "[%5.2fs] %s", seconds, text.c_str());
    // Delivered with the lock held so lines from different threads never
    // overlap and a replaced callback is never called after the swap. The
    // lock is not recursive: insideBootLogCallback() lets the exports that
    // would take it again (lirra_set_boot_logger, lirra_open) refuse instead
    // of deadlocking.
    struct InCallback {
        InCallback() { gInBootLogCallback = true; }
        ~InCallback() { gInBootLogCallback = false; }
    } inCallback;
    gBootLogCallback(line, gBootLogUser);
}

bool insideBootLogCallback() {
    return gInBootLogCallback;
}

void armQuietExit() noexcept {
    if (gHostCallbacksSilenced.load(std::memory_order_acquire)) return;
    // Registered as the library's own static objects are (the Itanium C++
    // ABI), so that the handler belongs to this library: it runs at its
    // unload, or at exit when the library is still loaded, never after the
    // library is gone (std::atexit may register for the process, as a
    // sanitizer's interceptor does). Refused only when the handler table
    // cannot grow; an earlier registration and the library's exit-time
    // objects still silence it.
    (void)abi::__cxa_atexit(&silenceAtExit, nullptr, &__dso_handle);
}

void silenceHostCallbacks() noexcept {
    gHostCallbacksSilenced.store(true, std::memory_order_release);
    // A line being delivered on another thread ends before this returns
    // (bootLog tests the flag again under the lock).
    if (!gInBootLogCallback) {
        std::lock_guard<std::mutex> lock(gBootLogMutex);
    }
}

bool hostCallbacksSilenced() noexcept {
    return gHostCallbacksSilenced.load(std::memory_order_acquire);
}

void resetBootLogTimeBase() {
    std::lock_guard<std::mutex> lock(gBootLogMutex);
    gBootLogTimeBaseNs = gBootLogClock();
}

void setBootLogClockForTesting(MonotonicClockFn clock) {
    std::lock_guard<std::mutex> lock(gBootLogMutex);
    gBootLogClock = clock != nullptr ? clock : &steadyNowNs;
}

std::chrono::milliseconds parseKeepWarmMs(const char* text) {
    if (text == nullptr || *text == '\0') return std::chrono::milliseconds(0);
    long long ms = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) return std::chrono::milliseconds(0);
        ms = ms * 10 + (*c - '0');
        if (ms > kMaxKeepWarm.count()) return kMaxKeepWarm;
    }
    return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds keepWarmDuration() {
    return std::chrono::milliseconds(gKeepWarmMs.load());
}

void setKeepWarmForTesting(std::chrono::milliseconds duration) {
    gKeepWarmMs.store(std::min(std::max(duration, std::chrono::milliseconds(0)), kMaxKeepWarm).count());
}

}  // namespace lirra

extern "C" {

LIRRA_API void lirra_set_boot_logger(lirra_boot_log_callback callback, void* user) {
    if (lirra::insideBootLogCallback()) {
        lirra::setError(lirra::kCalledFromBootLogCallback);
        return;
    }
    if (callback != nullptr) lirra::armQuietExit();
    std::lock_guard<std::mutex> lock(lirra::gBootLogMutex);
    lirra::gBootLogCallback = callback;
    lirra::gBootLogUser = user;
}

LIRRA_API const char* lirra_last_error(void) {
    // The shared text may be replaced by any thread at any time (a control
    // worker recording a failed send, another host thread). Handing out a
    // pointer into it would let that replacement free the text under the
    // reader, so each calling thread gets its own copy, valid until that
    // same thread asks again.
    thread_local std::string copy;
    std::lock_guard<std::mutex> lock(lirra::gErrorMutex);
    copy = lirra::gLastError;
    return copy.c_str();
}

}  // extern "C"

// A host program for the tests that need a second process on the emulated
// USB cameras (their bus lives in the test process; umockdev's preload,
// inherited, sends this program's libusb to it). It opens the camera it is
// given and says on stdout what happened, one line each:
//   "log: TEXT"            every boot-log line
//   "refused MS TEXT"      lirra_open failed after MS ms with last error TEXT (exit 1)
//   "first-frame MS"       the first frame came MS ms after the open began
//   "frames N"             every 15 frames while streaming
//   "summary frames=N gap_ms=G"   at SIGTERM: frames seen, longest gap between two
// Modes: "stream" streams until SIGTERM; "hang" also sends controls to a
// camera that stops reading (after its first frames), then closes and
// prints "close_ms=MS" and exits 0.
#include "LirraBridge.h"

#include <atomic>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> stopRequested{false};
std::mutex frameMutex;
long long frames = 0;
Clock::time_point lastFrame;
double longestGapMs = 0;

void onStop(int) {
    stopRequested = true;
}

void onBootLog(const char* line, void*) {
    std::printf("log: %s\n", line);
    std::fflush(stdout);
}

void onFrame(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t, int64_t, void*, double) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(frameMutex);
    if (frames > 0) {
        const double gap = std::chrono::duration<double, std::milli>(now - lastFrame).count();
        if (gap > longestGapMs) longestGapMs = gap;
    }
    lastFrame = now;
    ++frames;
}

long long framesSoFar() {
    std::lock_guard<std::mutex> lock(frameMutex);
    return frames;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MXID stream|hang\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[2];
    std::signal(SIGTERM, onStop);
    lirra_set_boot_logger(&onBootLog, nullptr);
    lirra_open_options options{};
    options.isp_scale_numerator = 1;
    options.isp_scale_denominator = 4;
    options.fps = 30;
    const auto start = Clock::now();
    LirraDeviceHandle* h = lirra_open(argv[1], &options, &onFrame, nullptr);
    if (h == nullptr) {
        std::printf("refused %.0f %s\n", msSince(start), lirra_last_error());
        return 1;
    }
    while (framesSoFar() == 0 && !stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("first-frame %.0f\n", msSince(start));
    std::fflush(stdout);
    if (mode == "hang") {
        // The camera stalls after its first frames and takes nothing more:
        // these fill depthai-core's "control" queue behind a blocked write.
        lirra_controls c{};
        for (int i = 0; i < 60; ++i) {
            c.exposure_us = 1000 + i;
            c.iso = 100 + i;
            lirra_set_controls(h, &c);
            lirra_trigger_autofocus(h);
        }
        const auto closing = Clock::now();
        lirra_close(h);
        std::printf("close_ms=%.1f\n", msSince(closing));
        std::fflush(stdout);
        return 0;
    }
    // Progress, so that a test can wait for frames after an event of its own.
    long long reported = 0;
    while (!stopRequested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const long long now = framesSoFar();
        if (now / 15 > reported / 15) {
            std::printf("frames %lld\n", now);
            std::fflush(stdout);
        }
        reported = now;
    }
    lirra_close(h);
    std::lock_guard<std::mutex> lock(frameMutex);
    std::printf("summary frames=%lld gap_ms=%.1f\n", frames, longestGapMs);
    std::fflush(stdout);
    return 0;
}

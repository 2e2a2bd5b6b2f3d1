// The child runs of the real-stack benchmark: sessions of the real
// depthai-core, through the library's C interface, on an emulated USB camera
// of this process (its booted firmware streams frames of the camera unit
// over the emulated USB wire, stamped with this host's steady clock at
// capture and sent after the scenario's latency).
#include "RealStackPhases.hpp"

#include "ChildRuns.hpp"
#include "FirstFrame.hpp"
#include "Measuring.hpp"
#include "ProcessProbes.hpp"
#include "SessionSettings.hpp"

#include "LirraBridge.h"

#include <lirra/usbemu/EmulatedCameras.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The camera's own delays. Sessions boot fast (timeScale 0.05); time to
// picture takes them as a camera has them (timeScale 1).
constexpr double kLatencyMs = 35, kOffBusMs = 1000, kBootMs = 1000;
constexpr double kSessionTimeScale = 0.05;

// The camera's MX id (18 hex digits). Each child has a bus and a camera of
// its own.
const std::string kMxId = "1844301011B546F500";

// What started the threads nobody named: the emulated bus (umockdev's
// testbed worker, which serves the usbdevfs ioctls; the emulator's own
// threads are named "usbemu-...", GLib's "gmain") or depthai-core (the
// library names its threads, libusb its event thread, XLink its own).
ThreadLabels gLabels;

// The cameras of one scenario on this process's emulated USB bus while the
// object lives, read from the scenario text as a file, as `lirra exec` does.
class EmulatedScenario {
public:
    explicit EmulatedScenario(const std::string& json) {
        char path[] = "/tmp/lirra-bench-scenario-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) close(fd);
        path_ = path;
        std::ofstream(path_) << json;
        gLabels.look();
        cameras_ = std::make_unique<lirra::usbemu::EmulatedCameras>(lirra::usbemu::readScenarioCameras(path_));
        gLabels.labelNew("(umockdev worker)");
    }
    ~EmulatedScenario() {
        cameras_.reset();
        std::remove(path_.c_str());
    }
    EmulatedScenario(const EmulatedScenario&) = delete;
    EmulatedScenario& operator=(const EmulatedScenario&) = delete;

private:
    std::string path_;
    std::unique_ptr<lirra::usbemu::EmulatedCameras> cameras_;
};

// One camera of the IMX378 sensor on a SuperSpeed port; `faults` is the
// scenario's faults object or "".
std::string oneCamera(const std::string& mxid, const std::string& state, double timeScale,
                      const std::string& faults = "") {
    char json[512];
    std::snprintf(json, sizeof json,
                  R"({"timeScale": %g, "cameras": [{"mxid": "%s", "name": "1.1", "state": "%s", "sensor": "IMX378",)"
                  R"( "usbSpeed": "super", "latencyMs": %g, "offBusMs": %g, "bootMs": %g)",
                  timeScale, mxid.c_str(), state.c_str(), kLatencyMs, kOffBusMs, kBootMs);
    return std::string(json) + (faults.empty() ? "" : R"(, "faults": )" + faults) + "}]}";
}

// The scenario's delays on the way from `state` to a booted camera: the
// re-enumerations (the jump to the bootloader, the USB ROM boot request)
// and the boot after the upload. The upload itself goes over the emulated
// wire and is not among them.
double cameraPathMs(const std::string& state) {
    if (state == "camera-mode") return 2 * kOffBusMs + kBootMs;
    return kBootMs;
}

// Every boot-log line on standard error, stamped with this process's steady
// clock in ms (finer than the log's own stamps), to split an open into its
// phases by hand.
void showBootLog(bool on) {
    if (!on) return;
    lirra_set_boot_logger(
        [](const char* line, void*) { std::fprintf(stderr, "%12.1f %s\n", static_cast<double>(nowNs()) / 1e6, line); },
        nullptr);
}

// A session's frame callback: when each frame entered it, keyed by the
// frame's capture time, and the pump's CPU clock then.
struct StreamSession {
    LirraDeviceHandle* handle = nullptr;
    HandOffLog log;
    std::atomic<long long> frames{0};

    static void onFrame(const std::uint8_t* y, std::int32_t, const std::uint8_t*, std::int32_t, std::int32_t,
                        std::int32_t, std::int64_t timestampNs, void* user, double latencyMs) {
        const std::int64_t entry = nowNs();
        const double cpu = threadCpuSeconds();
        auto* self = static_cast<StreamSession*>(user);
        // timestampNs is the pump's arrival stamp; less the sensor-to-host
        // latency it is the frame's capture time on this host's clock.
        self->log.receive(timestampNs - std::llround(latencyMs * 1e6), entry, cpu);
        volatile std::uint8_t touch = y[0];
        (void)touch;
        self->frames.fetch_add(1);
    }

    bool open(const std::string& mxid, int width) {
        const lirra_open_options o = frameOptions(width);
        handle = lirra_open(mxid.c_str(), &o, &StreamSession::onFrame, this);
        if (handle == nullptr) std::fprintf(stderr, "lirra_open(%s) failed: %s\n", mxid.c_str(), lirra_last_error());
        return handle != nullptr;
    }
    bool waitForFrames(long long n, std::chrono::milliseconds timeout = 30s) const {
        const auto deadline = Clock::now() + timeout;
        while (frames.load() < n) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // Until no frame has come for `quiet`; false after the timeout.
    bool waitForQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout = 30s) const {
        const auto deadline = Clock::now() + timeout;
        long long seen = frames.load();
        auto since = Clock::now();
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            const long long now = frames.load();
            if (now != seen) {
                seen = now;
                since = Clock::now();
            } else if (Clock::now() - since >= quiet) {
                return true;
            }
        }
        return false;
    }
    void close() {
        lirra_close(handle);
        handle = nullptr;
    }
};

// Wake-ups and CPU over a window: the session's two threads, the process,
// each thread name. Reports per second, and per frame when frames came.
struct Window {
    ThreadWindow session;
    ProcessWindow process;
    NamedThreadWindow named;

    void start() {
        gLabels.labelNew("(depthai-core)");
        session.threads = threadsNamed("lirra-frames");
        for (const ThreadProbe& p : threadsNamed("lirra-controls")) session.threads.push_back(p);
        named.start();
        process.start();
        session.start();
    }
    void stopAndReport(double framesPerSecond) {
        const auto [sessionWake, sessionCpu] = session.stop();
        const auto [processWake, processCpu] = process.stop();
        report("session threads", static_cast<double>(session.threads.size()));
        report("session wake per s", sessionWake);
        report("session cpu pct", sessionCpu * 100);
        report("process wake per s", processWake);
        report("process cpu pct", processCpu * 100);
        if (framesPerSecond > 0) {
            report("frames per s", framesPerSecond);
            report("session wake per frame", sessionWake / framesPerSecond);
            report("process wake per frame", processWake / framesPerSecond);
            report("process cpu per frame us", processCpu / framesPerSecond * 1e6);
        }
        std::map<std::string, NamedThreadWindow::Group> parts;
        for (const NamedThreadWindow::Group& g : named.stop(gLabels)) {
            report("thread " + g.name + " count", g.threads);
            report("thread " + g.name + " wake per s", g.wakeUpsPerSecond);
            report("thread " + g.name + " cpu pct", g.cpuPerSecond * 100);
            NamedThreadWindow::Group& part = parts[partOf(g.name)];
            part.wakeUpsPerSecond += g.wakeUpsPerSecond;
            part.cpuPerSecond += g.cpuPerSecond;
        }
        for (const auto& [name, part] : parts) {
            report("part " + name + " wake per s", part.wakeUpsPerSecond);
            report("part " + name + " cpu pct", part.cpuPerSecond * 100);
            if (framesPerSecond <= 0) continue;
            report("part " + name + " wake per frame", part.wakeUpsPerSecond / framesPerSecond);
            report("part " + name + " cpu per frame us", part.cpuPerSecond / framesPerSecond * 1e6);
        }
    }

    // Whose a thread is: the library's ("lirra-..."), the emulated camera's
    // (its firmware's and bus's "usbemu-...", umockdev's worker and GLib's
    // "gmain"), this program's main thread, or depthai-core's (XLink's named
    // threads, libusb's event thread, the unnamed rest).
    static std::string partOf(const std::string& thread) {
        if (thread.rfind("lirra-", 0) == 0) return "library";
        if (thread.rfind("usbemu-", 0) == 0 || thread == "(umockdev worker)" || thread == "gmain") return "emulator";
        if (thread == "(main)") return "main";
        return "depthai";
    }
};

}  // namespace

bool measureStream(const PhaseOptions& o) {
    EmulatedScenario bus(oneCamera(kMxId, "unbooted", kSessionTimeScale));
    StreamSession s;
    if (!s.open(kMxId, o.width)) return false;
    if (!s.waitForFrames(10)) {
        std::fprintf(stderr, "no frames at %d wide\n", o.width);
        s.close();
        return false;
    }
    std::this_thread::sleep_for(300ms);
    Window window;
    s.log.reset(true);
    const long long frames0 = s.frames.load();
    const auto t0 = Clock::now();
    window.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    const double fps =
        static_cast<double>(s.frames.load() - frames0) / std::chrono::duration<double>(Clock::now() - t0).count();
    window.stopAndReport(fps);
    std::vector<double> beyondUs;
    {
        std::lock_guard<std::mutex> lock(s.log.mutex);
        for (const auto& [capture, entry] : s.log.received)
            beyondUs.push_back(static_cast<double>(entry - capture) / 1e3 - kLatencyMs * 1e3);
    }
    report("beyond latency p50 us", percentile(beyondUs, 50));
    report("beyond latency p99 us", percentile(beyondUs, 99));
    report("pump cpu per frame us", s.log.cpuPerFrameUs());
    s.log.reset(false);
    s.close();
    return true;
}

bool measureIdle(const PhaseOptions& o) {
    constexpr long long kFrames = 15;
    EmulatedScenario bus(
        oneCamera(kMxId, "unbooted", kSessionTimeScale, R"({"stallsAfterFrames": )" + std::to_string(kFrames) + "}"));
    StreamSession s;
    if (!s.open(kMxId, 1920)) return false;
    // The "video" queue keeps only the newest frame, so fewer than the
    // camera's frames may reach the host: wait until none has come for
    // half a second.
    if (!s.waitForFrames(1) || !s.waitForQuiet(500ms)) {
        std::fprintf(stderr, "the stalling camera's frames did not come, or did not stop\n");
        s.close();
        return false;
    }
    Window window;
    window.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    window.stopAndReport(0);
    s.close();
    return true;
}

bool measureClose(const PhaseOptions& o) {
    EmulatedScenario bus(oneCamera(kMxId, "unbooted", kSessionTimeScale));
    StreamSession s;
    if (!s.open(kMxId, 480)) return false;
    if (!s.waitForFrames(3)) {
        std::fprintf(stderr, "no frames before the close\n");
        s.close();
        return false;
    }
    lirra_controls c = baseControls();
    lirra_set_controls(s.handle, &c);
    // Closes fall at different points of the frame period.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 7 * o.round));
    const std::int64_t t0 = nowNs();
    s.close();
    report("close ms", static_cast<double>(nowNs() - t0) / 1e6);
    return true;
}

namespace {

lirra_open_options pictureOptions() {
    lirra_open_options o{};
    o.isp_scale_numerator = 1;
    o.isp_scale_denominator = 2;
    o.fps = 30;
    return o;
}

}  // namespace

bool measureColdOpen(const PhaseOptions& o) {
    showBootLog(o.bootLog);
    EmulatedScenario bus(oneCamera(kMxId, o.state, 1));
    const lirra_open_options options = pictureOptions();
    FirstFrame ff;
    const std::int64_t t0 = nowNs();
    LirraDeviceHandle* h = lirra_open(kMxId.c_str(), &options, &FirstFrame::onFrame, &ff);
    if (h == nullptr || !ff.wait()) {
        std::fprintf(stderr, "cold open (%s) failed: %s\n", o.state.c_str(), lirra_last_error());
        lirra_close(h);
        return false;
    }
    report("total ms", static_cast<double>(ff.atNs - t0) / 1e6);
    report("camera ms", cameraPathMs(o.state) + kLatencyMs);
    report("first frame latency ms", ff.latencyMs);
    lirra_close(h);
    return true;
}

bool measureReopen(const PhaseOptions& o) {
    showBootLog(o.bootLog);
    const bool warm = std::getenv("LIRRA_KEEP_WARM_MS") != nullptr;
    EmulatedScenario bus(oneCamera(kMxId, o.state, 1));
    const lirra_open_options options = pictureOptions();
    auto ff = std::make_unique<FirstFrame>();
    LirraDeviceHandle* h = lirra_open(kMxId.c_str(), &options, &FirstFrame::onFrame, ff.get());
    bool ok = h != nullptr && ff->wait(3);
    Footprint before{};
    for (int i = 0; ok && i < o.rounds + o.soak; ++i) {
        if (i == o.rounds + 20) before = footprint();  // the first toggles of the soak have set everything up
        auto next = std::make_unique<FirstFrame>();
        const std::int64_t t0 = nowNs();
        lirra_close(h);
        h = lirra_open(kMxId.c_str(), &options, &FirstFrame::onFrame, next.get());
        ok = h != nullptr && next->wait(i < o.rounds ? 3 : 1);
        if (ok && i < o.rounds) {
            report("total ms", static_cast<double>(next->atNs - t0) / 1e6);
            // Cold, the camera resets after the close and walks again.
            report("camera ms", (warm ? 0.0 : kOffBusMs + cameraPathMs(o.state)) + kLatencyMs);
            report("first frame latency ms", next->latencyMs);
        }
        ff = std::move(next);
    }
    if (ok && o.soak > 20) {
        const Footprint after = footprint();
        report("soak threads before", static_cast<double>(before.threads));
        report("soak threads after", static_cast<double>(after.threads));
        report("soak descriptors before", static_cast<double>(before.descriptors));
        report("soak descriptors after", static_cast<double>(after.descriptors));
        report("soak rss before", static_cast<double>(before.rssKiB));
        report("soak rss after", static_cast<double>(after.rssKiB));
    }
    if (!ok)
        std::fprintf(stderr, "reopen (%s, %s) failed: %s\n", o.state.c_str(), warm ? "warm" : "cold",
                     lirra_last_error());
    lirra_close(h);
    return ok;
}

// What an open session costs and how fast it hands things on, measured on the
// simulated camera bus next to a plain two-thread condition-variable hand-off
// run in the same process (the baseline every ratio refers to).
//
// Figures (each the median over the repetitions):
//  - frame hand-off p50 / p99 at 1920x1080 and 3840x2160: from the moment the
//    camera's stream thread puts the frame into the "video" queue (the
//    simulator's output observer, called just before the queue takes it; the
//    baseline's producer stamps at the same point) to the entry of the host's
//    frame callback;
//  - frame-pump CPU per frame: the pump thread's CPU clock, read in the frame
//    callback, over the frames of the window;
//  - wake-ups and CPU per second of the session's two threads (frame pump and
//    control worker), with frames at 30 fps and with no frames reaching the
//    host (the queue is set to size 0: the camera keeps running, the queue
//    drops everything);
//  - control latency: lirra_set_controls to the camera receiving the message
//    (the simulator's input observer stamps it, the control journal says what
//    it carried), isolated changes and a stream of changes every 5 ms, and
//    the smallest gap between two messages of the stream;
//  - four sessions at once: the same figures and the CPU of all eight threads;
//  - lirra_close duration;
//  - time to picture (TimeToPicture.cpp): cold open by camera state, close ->
//    reopen cold and warm, split into the camera's own delays, depthai-core's
//    own searches and the library's part, and a soak of warm toggles
//    (threads, descriptors, memory).
//
// Linux only: wake-ups are the threads' voluntary context switches from
// /proc/self/task/<tid>/status. Not a test: nothing here asserts a time.
//
// Usage: LirraSessionBenchmark [--quick] [--repetitions N] [--time-to-picture]
//                              [--enumeration-ms MS]
// (--time-to-picture: only the time-to-picture rows; --enumeration-ms: what
// one enumeration costs on their bus, 30 ms unless given)
#include "LirraBridge.h"
#include "Session.hpp"
#include "Baseline.hpp"
#include "Measuring.hpp"
#include "Rows.hpp"
#include "SessionSettings.hpp"
#include "TimeToPicture.hpp"

#include <depthai/depthai.hpp>
#include <lirra/sim/Simulator.hpp>
#if defined(LIRRA_BENCH_USB_VIEW)
#include <lirra/usbemu/EmulatedUsbBus.hpp>
#endif

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Sessions on the simulated bus

// Frames entering any "video" queue, stamped on the camera's stream thread
// just before the queue takes them.
HandOffLog videoEntered;

void observeVideo() {
    lirra::sim::observeOutputs([](const std::string& stream, const std::shared_ptr<dai::ADatatype>& msg) {
        const std::int64_t t = nowNs();
        if (stream != "video") return;
        if (auto f = std::dynamic_pointer_cast<dai::ImgFrame>(msg)) {
            videoEntered.enter(
                std::chrono::duration_cast<std::chrono::nanoseconds>(f->getTimestamp().time_since_epoch()).count(), t);
        }
    });
}

std::string cameraId(int i) {
    return "BENCH" + std::to_string(i);
}

void loadBus(int cameras) {
    std::string json = R"({"timeScale": 0.01, "cameras": [)";
    for (int i = 0; i < cameras; ++i) {
        json += (i ? "," : "");
        json += R"({"mxid": ")" + cameraId(i) + R"(", "name": "1.)" + std::to_string(i + 1) +
                R"(", "state": "unbooted", "sensor": "IMX378", "usbSpeed": "super-plus", "latencyMs": 5})";
    }
    lirra::sim::loadScenario(json + "]}");
}

struct Session {
    LirraDeviceHandle* handle = nullptr;
    std::string mxid;
    HandOffLog log;
    std::atomic<long long> frames{0};

    static void onFrame(const std::uint8_t* y, std::int32_t, const std::uint8_t*, std::int32_t, std::int32_t,
                        std::int32_t, std::int64_t timestampNs, void* user, double latencyMs) {
        const std::int64_t entry = nowNs();
        const double cpu = threadCpuSeconds();
        auto* self = static_cast<Session*>(user);
        // The capture time identifies the frame on both sides.
        const std::int64_t capture = timestampNs - std::llround(latencyMs * 1e6);
        self->log.receive(capture, entry, cpu);
        volatile std::uint8_t touch = y[0];
        (void)touch;
        self->frames.fetch_add(1);
    }

    bool open(const std::string& id, int width) {
        mxid = id;
        const lirra_open_options o = frameOptions(width);
        handle = lirra_open(id.c_str(), &o, &Session::onFrame, this);
        if (handle == nullptr) {
            std::fprintf(stderr, "lirra_open(%s) failed: %s\n", id.c_str(), lirra_last_error());
            return false;
        }
        return true;
    }

    bool waitForFrames(long long n, std::chrono::milliseconds timeout = 20s) const {
        const auto deadline = Clock::now() + timeout;
        while (frames.load() < n) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    std::vector<ThreadProbe> threads() const {
        return {ThreadProbe::of(handle->frameThread), ThreadProbe::of(handle->controlThread)};
    }

    // The camera's sensor stops (its link stays up): nothing more reaches
    // the host, as with a camera that sends nothing.
    void withholdFrames() { lirra::sim::setFaults(mxid, R"({"stallsAfterFrames":0})"); }

    void close() {
        if (handle == nullptr) return;
        lirra_close(handle);
        handle = nullptr;
    }
};

// Journal messages received by the camera since it was last cleared.
std::size_t journalSize(const std::string& mxid) {
    return lirra::sim::controlJournal(mxid).size();
}

// When control messages reached a camera (any camera), stamped on the
// sending thread just before the device takes them, in journal order.
struct ControlStamps {
    std::mutex mutex;
    std::vector<std::int64_t> times;

    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        times.clear();
    }
    std::vector<std::int64_t> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return times;
    }
} controlStamps;

void observeControls() {
    lirra::sim::observeInputs([](const std::string& stream) {
        const std::int64_t t = nowNs();
        if (stream != "control") return;
        std::lock_guard<std::mutex> lock(controlStamps.mutex);
        controlStamps.times.push_back(t);
    });
}

std::optional<long long> brightnessIn(const lirra::sim::ControlMessage& m) {
    for (auto& c : m)
        if (c.command == "setBrightness" && !c.args.empty()) return c.args[0];
    return std::nullopt;
}

// Waits (yielding) until the journal grows past `size`; returns the time or
// nothing after the timeout.
std::optional<std::int64_t> waitForJournal(const std::string& mxid, std::size_t size,
                                           std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (journalSize(mxid) > size) return nowNs();
        std::this_thread::yield();
    }
    return std::nullopt;
}

// The first submission sends every group; later ones only what changed.
bool primeControls(Session& s) {
    lirra::sim::clearJournal(s.mxid);
    lirra_controls c = baseControls();
    lirra_set_controls(s.handle, &c);
    return waitForJournal(s.mxid, 0, 2000ms).has_value();
}

// Isolated changes: one brightness change after a quiet spell.
std::vector<double> isolatedControlLatencyMs(std::vector<Session*> sessions, int changes) {
    std::vector<double> out;
    for (int i = 0; i < changes; ++i) {
        Session& s = *sessions[static_cast<std::size_t>(i) % sessions.size()];
        // Quiet spells of 100 ms and more, not a multiple of any pacing.
        std::this_thread::sleep_for(100ms + std::chrono::milliseconds((i * 7) % 33));
        lirra::sim::clearJournal(s.mxid);
        controlStamps.clear();
        lirra_controls c = baseControls();
        c.brightness = (i / static_cast<int>(sessions.size())) % 2 == 0 ? 3 : -3;
        const std::int64_t t0 = nowNs();
        lirra_set_controls(s.handle, &c);
        if (waitForJournal(s.mxid, 0, 1000ms)) {
            const auto stamps = controlStamps.get();
            if (!stamps.empty()) out.push_back(static_cast<double>(stamps.front() - t0) / 1e6);
        }
    }
    return out;
}

struct StreamFigures {
    std::vector<double> latencyMs;
    double minGapMs = NAN;
    double messagesPerSecond = NAN;
};

// A stream of changes: a new brightness every 5 ms. A call's latency is the
// time until the camera receives a message carrying that call's value or a
// later one.
StreamFigures controlStream(Session& s, double seconds) {
    struct Call {
        std::int64_t t;
        int value;
    };
    std::vector<Call> calls;
    lirra::sim::clearJournal(s.mxid);
    controlStamps.clear();
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto nextCall = Clock::now();
    for (int n = 0; Clock::now() < end; ++n) {
        std::this_thread::sleep_until(nextCall);
        lirra_controls c = baseControls();
        c.brightness = (n % 21) - 10;  // unique within any 21 consecutive calls (105 ms)
        calls.push_back({nowNs(), c.brightness});
        lirra_set_controls(s.handle, &c);
        nextCall += 5ms;
    }
    std::this_thread::sleep_for(100ms);  // the last message
    const auto journal = lirra::sim::controlJournal(s.mxid);
    const auto stamps = controlStamps.get();
    std::vector<std::pair<std::int64_t, long long>> received;  // time, brightness
    for (std::size_t i = 0; i < journal.size() && i < stamps.size(); ++i)
        if (auto b = brightnessIn(journal[i])) received.emplace_back(stamps[i], *b);
    StreamFigures f;
    std::size_t covered = 0;  // calls [0, covered) already have a latency
    for (auto& [t, value] : received) {
        // The latest call made before t with this value.
        std::size_t j = calls.size();
        for (std::size_t k = calls.size(); k-- > 0;) {
            if (calls[k].t <= t && calls[k].value == value) {
                j = k;
                break;
            }
        }
        if (j == calls.size()) continue;
        for (; covered <= j; ++covered) f.latencyMs.push_back(static_cast<double>(t - calls[covered].t) / 1e6);
    }
    for (std::size_t i = 1; i < received.size(); ++i) {
        const double gap = static_cast<double>(received[i].first - received[i - 1].first) / 1e6;
        f.minGapMs = std::isnan(f.minGapMs) ? gap : std::min(f.minGapMs, gap);
    }
    f.messagesPerSecond = received.size() < 2 ? NAN
                                              : static_cast<double>(received.size() - 1) * 1e9 /
                                                    static_cast<double>(received.back().first - received.front().first);
    return f;
}

// ---------------------------------------------------------------------------
// One repetition

struct Repetition {
    Figures baseline;
    std::map<int, Figures> frames;  // by width
    double idleWakeUps = NAN, idleCpuPercent = NAN;
    std::vector<double> isolatedMs;
    StreamFigures stream;
    Figures four;
    double fourIdleWakeUps = NAN, fourIdleCpuPercent = NAN;  // per session
    double fourTotalCpuPercent = NAN, fourTotalIdleCpuPercent = NAN;
    std::vector<double> fourIsolatedMs;
    std::vector<double> closeMs;
};

Figures measureFrames(std::vector<Session*> sessions, double seconds) {
    std::vector<ThreadProbe> probes;
    for (auto* s : sessions)
        for (auto& p : s->threads()) probes.push_back(p);
    ThreadWindow window{probes};
    for (auto* s : sessions) s->log.reset(true);
    videoEntered.reset(true);
    window.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto [wake, cpu] = window.stop();
    Figures f;
    double cpuPerFrame = 0;
    for (auto* s : sessions) {
        auto h = s->log.handOffsUs(videoEntered);
        f.handOffUs.insert(f.handOffUs.end(), h.begin(), h.end());
        cpuPerFrame += s->log.cpuPerFrameUs();
        s->log.reset(false);
    }
    videoEntered.reset(false);
    const double n = static_cast<double>(sessions.size());
    f.cpuPerFrameUs = cpuPerFrame / n;
    f.wakeUpsPerSecond = wake / n;
    f.cpuPercent = cpu * 100;  // all sessions together
    return f;
}

bool runRepetition(Repetition& r, double seconds, int changes, int closes) {
    r.baseline = runBaseline(seconds);

    // One session at each frame size; the 1080p one also serves the idle and
    // control figures.
    for (int width : {3840, 1920}) {
        loadBus(1);
        Session s;
        if (!s.open(cameraId(0), width) || !s.waitForFrames(10)) return false;
        std::this_thread::sleep_for(300ms);
        r.frames[width] = measureFrames({&s}, seconds);
        if (width == 1920) {
            if (!primeControls(s)) return false;
            r.isolatedMs = isolatedControlLatencyMs({&s}, changes);
            r.stream = controlStream(s, seconds);
            std::this_thread::sleep_for(100ms);
            s.withholdFrames();
            std::this_thread::sleep_for(200ms);
            ThreadWindow idle{s.threads()};
            idle.start();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            std::tie(r.idleWakeUps, r.idleCpuPercent) = idle.stop();
            r.idleCpuPercent *= 100;
        }
        s.close();
    }

    // Four sessions at 1080p.
    {
        loadBus(4);
        std::vector<std::unique_ptr<Session>> owned;
        std::vector<Session*> all;
        for (int i = 0; i < 4; ++i) {
            owned.push_back(std::make_unique<Session>());
            if (!owned.back()->open(cameraId(i), 1920)) return false;
            all.push_back(owned.back().get());
        }
        for (auto* s : all)
            if (!s->waitForFrames(10)) return false;
        std::this_thread::sleep_for(300ms);
        r.four = measureFrames(all, seconds);
        r.fourTotalCpuPercent = r.four.cpuPercent;
        r.four.cpuPercent /= 4;
        for (auto* s : all)
            if (!primeControls(*s)) return false;
        r.fourIsolatedMs = isolatedControlLatencyMs(all, changes);
        for (auto* s : all) s->withholdFrames();
        std::this_thread::sleep_for(200ms);
        std::vector<ThreadProbe> probes;
        for (auto* s : all)
            for (auto& p : s->threads()) probes.push_back(p);
        ThreadWindow idle{probes};
        idle.start();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        auto [wake, cpu] = idle.stop();
        r.fourIdleWakeUps = wake / 4;
        r.fourTotalIdleCpuPercent = cpu * 100;
        r.fourIdleCpuPercent = cpu * 100 / 4;
        for (auto* s : all) s->close();
    }

    // lirra_close on a streaming session whose controls were set.
    loadBus(1);
    for (int i = 0; i < closes; ++i) {
        Session s;
        if (!s.open(cameraId(0), 480) || !s.waitForFrames(3)) return false;
        lirra_controls c = baseControls();
        lirra_set_controls(s.handle, &c);
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 7 * i));
        const std::int64_t t0 = nowNs();
        s.close();
        r.closeMs.push_back(static_cast<double>(nowNs() - t0) / 1e6);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Report

template <class F>
double medianOver(const std::vector<Repetition>& reps, F f) {
    std::vector<double> v;
    for (auto& r : reps) v.push_back(f(r));
    return median(v);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(LIRRA_BENCH_USB_VIEW)
    // The USB view of the simulated bus (umockdev's preload, arranged by a
    // re-execution) lets the library recognise a camera in camera mode.
    lirra::usbemu::ensurePreload(argc, argv);
    const bool usbView = lirra::usbemu::preloadActive();
#else
    const bool usbView = false;
#endif
    int repetitions = 3;
    double seconds = 3.0;
    int changes = 30;
    int closes = 10;
    bool quick = false;
    bool pictureOnly = false;   // only the time-to-picture rows
    double enumerationMs = 30;  // the time-to-picture bus's enumeration cost
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
            repetitions = 1;
            seconds = 0.5;
            changes = 5;
            closes = 3;
        } else if (a == "--time-to-picture") {
            pictureOnly = true;
        } else if (a == "--repetitions" && i + 1 < argc) {
            repetitions = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--enumeration-ms" && i + 1 < argc) {
            char* end = nullptr;
            enumerationMs = std::strtod(argv[++i], &end);
            if (end == argv[i] || *end != '\0' || !(enumerationMs >= 0 && enumerationMs <= 1000)) {
                std::fprintf(stderr, "%s: --enumeration-ms takes milliseconds from 0 to 1000\n", argv[0]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--repetitions N] [--time-to-picture] [--enumeration-ms MS]\n",
                         argv[0]);
            return 2;
        }
    }
    setenv("DEPTHAI_CRASHDUMP_TIMEOUT", "0", 1);
    if (pictureOnly) return runTimeToPicture(quick, usbView, enumerationMs) ? 0 : 1;
    observeVideo();
    observeControls();

    std::vector<Repetition> reps;
    for (int i = 0; i < repetitions; ++i) {
        std::fprintf(stderr, "repetition %d of %d\n", i + 1, repetitions);
        Repetition r;
        if (!runRepetition(r, seconds, changes, closes)) {
            std::fprintf(stderr, "a session did not come up\n");
            return 1;
        }
        reps.push_back(std::move(r));
    }

    auto base = [&](auto f) { return medianOver(reps, [&](const Repetition& r) { return f(r.baseline); }); };
    const double baseP50 = base([](const Figures& f) { return percentile(f.handOffUs, 50); });
    const double baseP99 = base([](const Figures& f) { return percentile(f.handOffUs, 99); });
    const double baseCpu = base([](const Figures& f) { return f.cpuPerFrameUs; });
    const double baseWake = base([](const Figures& f) { return f.wakeUpsPerSecond; });
    const double baseCpuPct = base([](const Figures& f) { return f.cpuPercent; });

    std::printf("Session benchmark on the simulated camera bus: %d repetition(s) of %.1f s windows, medians\n",
                repetitions, seconds);
    std::printf("baseline: condition-variable hand-off at 30 Hz in the same process\n\n");
    for (int width : {1920, 3840}) {
        const int height = width * 9 / 16;
        auto fr = [&](auto f) { return medianOver(reps, [&](const Repetition& r) { return f(r.frames.at(width)); }); };
        char name[96];
        std::snprintf(name, sizeof name, "hand-off p50 %dx%d", width, height);
        row(name, "us", fr([](const Figures& f) { return percentile(f.handOffUs, 50); }), baseP50);
        std::snprintf(name, sizeof name, "hand-off p99 %dx%d", width, height);
        row(name, "us", fr([](const Figures& f) { return percentile(f.handOffUs, 99); }), baseP99);
        std::snprintf(name, sizeof name, "pump CPU per frame %dx%d", width, height);
        row(name, "us", fr([](const Figures& f) { return f.cpuPerFrameUs; }), baseCpu);
        std::snprintf(name, sizeof name, "session wake-ups, 30 fps %dx%d", width, height);
        row(name, "/s", fr([](const Figures& f) { return f.wakeUpsPerSecond; }), baseWake);
        std::snprintf(name, sizeof name, "session CPU, 30 fps %dx%d", width, height);
        row(name, "% core", fr([](const Figures& f) { return f.cpuPercent; }), baseCpuPct);
    }
    row("session wake-ups, no frames", "/s", medianOver(reps, [](const Repetition& r) { return r.idleWakeUps; }));
    row("session CPU, no frames", "% core", medianOver(reps, [](const Repetition& r) { return r.idleCpuPercent; }));
    row("control latency p50, isolated changes", "ms",
        medianOver(reps, [](const Repetition& r) { return percentile(r.isolatedMs, 50); }));
    row("control latency p99, isolated changes", "ms",
        medianOver(reps, [](const Repetition& r) { return percentile(r.isolatedMs, 99); }));
    row("control latency p50, changes every 5 ms", "ms",
        medianOver(reps, [](const Repetition& r) { return percentile(r.stream.latencyMs, 50); }));
    row("control latency p99, changes every 5 ms", "ms",
        medianOver(reps, [](const Repetition& r) { return percentile(r.stream.latencyMs, 99); }));
    row("control messages, changes every 5 ms", "/s",
        medianOver(reps, [](const Repetition& r) { return r.stream.messagesPerSecond; }));
    row("smallest gap between control messages", "ms",
        medianOver(reps, [](const Repetition& r) { return r.stream.minGapMs; }));

    auto four = [&](auto f) { return medianOver(reps, [&](const Repetition& r) { return f(r.four); }); };
    row("4 sessions: hand-off p50 1920x1080", "us", four([](const Figures& f) { return percentile(f.handOffUs, 50); }),
        baseP50);
    row("4 sessions: hand-off p99 1920x1080", "us", four([](const Figures& f) { return percentile(f.handOffUs, 99); }),
        baseP99);
    row("4 sessions: pump CPU per frame", "us", four([](const Figures& f) { return f.cpuPerFrameUs; }), baseCpu);
    row("4 sessions: wake-ups per session, 30 fps", "/s", four([](const Figures& f) { return f.wakeUpsPerSecond; }),
        baseWake);
    row("4 sessions: CPU per session, 30 fps", "% core", four([](const Figures& f) { return f.cpuPercent; }),
        baseCpuPct);
    row("4 sessions: total CPU of their threads, 30 fps", "% core",
        medianOver(reps, [](const Repetition& r) { return r.fourTotalCpuPercent; }));
    row("4 sessions: wake-ups per session, no frames", "/s",
        medianOver(reps, [](const Repetition& r) { return r.fourIdleWakeUps; }));
    row("4 sessions: total CPU of their threads, no frames", "% core",
        medianOver(reps, [](const Repetition& r) { return r.fourTotalIdleCpuPercent; }));
    row("4 sessions: control latency p50, isolated changes", "ms",
        medianOver(reps, [](const Repetition& r) { return percentile(r.fourIsolatedMs, 50); }));
    row("4 sessions: control latency p99, isolated changes", "ms",
        medianOver(reps, [](const Repetition& r) { return percentile(r.fourIsolatedMs, 99); }));
    row("lirra_close p50", "ms", medianOver(reps, [](const Repetition& r) { return percentile(r.closeMs, 50); }));
    row("lirra_close p99", "ms", medianOver(reps, [](const Repetition& r) { return percentile(r.closeMs, 99); }));
    std::fflush(stdout);
    if (!runTimeToPicture(quick, usbView, enumerationMs)) return 1;
    return 0;
}

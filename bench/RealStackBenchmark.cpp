// The session benchmark on the real depthai-core: sessions opened through the
// library's C interface on an emulated USB camera (Sources/UsbEmulation),
// whose booted firmware streams the camera unit's frames over the emulated
// USB wire to the real XLink. Built against the real depthai-core only.
//
// Each measurement runs in a child process of its own (this program again,
// with --child PHASE and its options):
// depthai-core and XLink keep state between the opens of one process, and
// LIRRA_KEEP_WARM_MS is read when the library is loaded. Every child puts
// its camera on an emulated bus of its own.
//
// Figures (the session figures each the median over the repetitions):
//  - the frame's delay beyond the camera's latency, p50 / p99, at 1920x1080,
//    3840x2160 and 480x270: from the frame's capture (its timestamp, this
//    host's steady clock) to the entry of the host's frame callback, less
//    the scenario's sensor latency (35 ms). There is no observer inside
//    depthai-core, so this is not the simulated bus's hand-off: it holds how
//    late the emulated camera's frame thread wakes for the frame's send
//    time, the emulated USB wire (the frame written into its XLink stream,
//    umockdev's worker completing the host's bulk transfers, libusb reaping
//    them), XLink's dispatcher, depthai-core's reader (parsing, the queue,
//    its callback), and the library (the pump's wake-up, read and callback);
//  - how many frames reach the host per second (the camera sends 30);
//  - frame-pump CPU per frame (the pump's CPU clock read in the callback)
//    and wake-ups per frame of the session's two threads ("lirra-frames",
//    "lirra-controls"), next to a condition-variable baseline at 30 Hz run
//    in this (the parent) process;
//  - wake-ups and CPU per frame of the whole process, which holds the
//    emulated camera too, split by whose the threads are: the library's,
//    depthai-core's (XLink's "EventRead00Thr" and "Scheduler00Thr",
//    libusb's "libusb_event", its unnamed threads) and the emulator's (the
//    booted firmware's "usbemu-frames", the bus's "usbemu-bus", umockdev's
//    testbed worker, GLib's "gmain"); with --threads, each thread's;
//  - the same with no frames (the camera stalls after 15 frames, its link
//    up);
//  - lirra_close p50 / p99, each on a streaming session of its own camera,
//    in a process of its own; the real close includes depthai-core's joins
//    of the connection's watchdog and monitor (up to 1.5 s);
//  - time to picture at the camera's own delays (1 s per re-enumeration,
//    1 s boot, 35 ms sensor latency; the firmware upload takes what the
//    emulated wire takes): cold opens from camera mode and from ROM boot
//    ("unbooted"), each in a fresh process, split into the camera's own
//    delays and the rest (depthai-core with its searches and the upload,
//    XLink, the emulated wire, the library); close -> reopen warm
//    (LIRRA_KEEP_WARM_MS), close -> reopen cold from camera mode (the close
//    resets the camera, the reopen walks it again) and a soak of warm
//    toggles (threads, descriptors, memory).
//
// Linux only. Not a test: nothing here asserts a time.
//
// Usage: LirraRealStackBenchmark [--quick] [--repetitions N] [--threads] [--time-to-picture]
// (--time-to-picture: only the time-to-picture rows; LIRRA_BENCH_BOOT_LOG=1
// shows each open's boot log on standard error)
#include "Baseline.hpp"
#include "ChildRuns.hpp"
#include "RealStackPhases.hpp"
#include "RealStackReport.hpp"

#include <lirra/usbemu/EmulatedUsbBus.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A child run: the phase and its options.
int runPhase(const std::string& phase, const PhaseOptions& o) {
    // A child that hangs ends the run rather than holding it for ever.
    alarm(600);
    bool ok = false;
    if (phase == "stream") {
        ok = measureStream(o);
    } else if (phase == "idle") {
        ok = measureIdle(o);
    } else if (phase == "close") {
        ok = measureClose(o);
    } else if (phase == "cold") {
        ok = measureColdOpen(o);
    } else if (phase == "reopen") {
        ok = measureReopen(o);
    } else {
        std::fprintf(stderr, "unknown phase %s\n", phase.c_str());
    }
    return ok ? 0 : 1;
}

bool child(const std::vector<std::string>& args, Samples& out,
           const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> all{"--child"};
    all.insert(all.end(), args.begin(), args.end());
    return runChild(all, env, out);
}

}  // namespace

// A firmware image of the real firmware's size (12.3 MB, the simulated
// camera's) in a temporary file named by DEPTHAI_DEVICE_BINARY for this
// process and its children; none when the variable is already set.
class FirmwareFile {
public:
    FirmwareFile() {
        if (std::getenv("DEPTHAI_DEVICE_BINARY") != nullptr) return;
        char path[] = "/tmp/lirra-firmware-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return;
        std::vector<char> chunk(1 << 20);
        std::uint32_t x = 0x9E3779B9u;
        for (std::size_t left = kImageBytes; left > 0;) {
            for (char& c : chunk) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                c = static_cast<char>(x);
            }
            const std::size_t n = std::min(left, chunk.size());
            if (write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) break;
            left -= n;
        }
        close(fd);
        path_ = path;
        setenv("DEPTHAI_DEVICE_BINARY", path_.c_str(), 1);
    }
    ~FirmwareFile() {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    FirmwareFile(const FirmwareFile&) = delete;
    FirmwareFile& operator=(const FirmwareFile&) = delete;

private:
    static constexpr std::size_t kImageBytes = 12928590;
    std::string path_;
};

int main(int argc, char** argv) {
    // The emulated cameras need umockdev's preload, arranged by a
    // re-execution; every child inherits it.
    lirra::usbemu::ensurePreload(argc, argv);
    if (!lirra::usbemu::preloadActive()) {
        std::fprintf(stderr, "%s: libumockdev-preload.so.0 is not loaded and could not be arranged\n", argv[0]);
        return 1;
    }
    int repetitions = 3;
    double seconds = 3.0;
    int closes = 10;
    int coldRounds = 3;
    int warmRounds = 50;
    int soak = 1000;
    bool pictureOnly = false;
    bool threads = false;  // rows for each thread name
    std::string phase;
    PhaseOptions o;
    const char* bootLog = std::getenv("LIRRA_BENCH_BOOT_LOG");
    o.bootLog = bootLog != nullptr && *bootLog == '1';
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--quick") {
            repetitions = 1;
            seconds = 1.0;
            closes = 3;
            coldRounds = 1;
            warmRounds = 10;
            soak = 50;
        } else if (a == "--threads") {
            threads = true;
        } else if (a == "--time-to-picture") {
            pictureOnly = true;
        } else if (a == "--repetitions" && hasValue) {
            repetitions = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--child" && hasValue) {
            phase = argv[++i];
        } else if (a == "--width" && hasValue) {
            o.width = std::atoi(argv[++i]);
        } else if (a == "--seconds" && hasValue) {
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--rounds" && hasValue) {
            o.rounds = std::atoi(argv[++i]);
        } else if (a == "--round" && hasValue) {
            o.round = std::atoi(argv[++i]);
        } else if (a == "--soak" && hasValue) {
            o.soak = std::atoi(argv[++i]);
        } else if (a == "--state" && hasValue) {
            o.state = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--repetitions N] [--threads] [--time-to-picture]\n", argv[0]);
            return 2;
        }
    }
    if (!phase.empty()) return runPhase(phase, o);
    // A camera closed after a link failure is not waited on for a crash dump,
    // only the warm reopen keeps connections warm, and depthai-core says only
    // what went wrong (unless told otherwise).
    setenv("DEPTHAI_CRASHDUMP_TIMEOUT", "0", 1);
    setenv("DEPTHAI_LEVEL", "error", 0);
    unsetenv("LIRRA_KEEP_WARM_MS");
    // The fixture's bundled firmware is an empty placeholder: unless told
    // otherwise, upload an image of the real firmware's size, so a cold
    // open's figure holds the upload's time on the wire.
    const FirmwareFile firmware;

    // A measurement that failed (its reason on standard error) is counted
    // and left out of the medians; the run goes on.
    int failed = 0;
    const auto measure = [&failed](const std::vector<std::string>& args, Samples& out,
                                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
        if (!child(args, out, env)) ++failed;
    };
    const std::string window = std::to_string(seconds);
    if (!pictureOnly) {
        SessionRuns runs;
        for (int i = 0; i < repetitions; ++i) {
            std::fprintf(stderr, "repetition %d of %d\n", i + 1, repetitions);
            runs.baseline.push_back(runBaseline(seconds));
            for (const int width : kStreamWidths) {
                runs.streaming[width].emplace_back();
                measure({"stream", "--width", std::to_string(width), "--seconds", window},
                        runs.streaming[width].back());
            }
            runs.idle.emplace_back();
            measure({"idle", "--seconds", window}, runs.idle.back());
        }
        for (int i = 0; i < closes; ++i) measure({"close", "--round", std::to_string(i)}, runs.close);
        runs.failed = failed;
        printSessionRows(runs, seconds, threads);
    }

    PictureRuns picture;
    for (const char* state : {"camera-mode", "unbooted"}) {
        Samples& samples = picture.cold[state];
        for (int i = 0; i < coldRounds; ++i) {
            const int before = failed;
            measure({"cold", "--state", state}, samples);
            picture.failedCold[state] += failed - before;
        }
    }
    int before = failed;
    measure({"reopen", "--state", "camera-mode", "--rounds", std::to_string(coldRounds)}, picture.reopenCold);
    picture.failedReopenCold = failed - before;
    before = failed;
    measure({"reopen", "--state", "unbooted", "--rounds", std::to_string(warmRounds), "--soak", std::to_string(soak)},
            picture.reopenWarm, {{"LIRRA_KEEP_WARM_MS", "10000"}});
    picture.failedWarm = failed - before;
    picture.soak = soak;
    printPictureRows(picture);
    return failed == 0 ? 0 : 1;
}

// lirra list / stream / snapshot, through the library's public C interface
// only.
#include "Commands.hpp"

#include "Console.hpp"
#include "ImageFiles.hpp"
#include "LirraBridge.h"
#include "Options.hpp"
#include "UsbNotice.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lirra::tool {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kDot = " \xC2\xB7 ";  // the log's part separator
constexpr int kListCapacity = 64;

// ---------------------------------------------------------------------------
// Stop requests (Ctrl-C, SIGTERM)

// Lock-free atomic: safe to touch from a signal handler.
std::atomic<int> gStopRequests{0};
// Set while lirra_open runs, which cannot be cut short: the user is told
// that the stop will come after the boot.
std::atomic<bool> gBooting{false};

extern "C" void onStopSignal(int) {
    if (gStopRequests.fetch_add(1) >= 1) {
        // A second request while the first is still being honoured (the boot
        // cannot be cut short): give up at once.
        _exit(130);
    }
    if (gBooting.load()) {
        static const char note[] = "\nstopping once the boot is over (Ctrl-C again to abort)\n";
        ssize_t ignored = write(STDERR_FILENO, note, sizeof note - 1);
        (void)ignored;
    }
}

// Standard output went away (e.g. piped into a program that quit): stop as
// for Ctrl-C so the camera is still closed properly. Parts of the process
// may set SIGPIPE to be ignored; the console then notices the failed write.
extern "C" void onBrokenPipe(int) {
    int none = 0;
    gStopRequests.compare_exchange_strong(none, 1);
}

bool stopRequested() {
    return gStopRequests.load() > 0;
}

// ---------------------------------------------------------------------------
// Reporting

std::string lastError() {
    const char* text = lirra_last_error();
    return text != nullptr ? text : "";
}

// One line on stderr: what failed and, when the library recorded one, why.
void reportFailure(Console* console, const std::string& what, const std::string& why) {
    if (console != nullptr) console->endStatus();
    if (why.empty())
        std::fprintf(stderr, "lirra: %s\n", what.c_str());
    else
        std::fprintf(stderr, "lirra: %s: %s\n", what.c_str(), why.c_str());
    std::fflush(stderr);
}

std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string stateKey(const lirra_device_entry& e) {
    switch (e.state) {
        case LIRRA_DEVICE_BOOTLOADER: return "bootloader";
        // A booted camera that the library can take over is a first-generation
        // camera on its stock webcam firmware.
        case LIRRA_DEVICE_BOOTED: return e.openable ? "camera-mode" : "booted";
        case LIRRA_DEVICE_FLASH_BOOTED: return "flash-booted";
        case LIRRA_DEVICE_UNBOOTED: return "unbooted";
        default: return "unknown";
    }
}

std::string stateWords(const lirra_device_entry& e) {
    switch (e.state) {
        case LIRRA_DEVICE_BOOTLOADER: return "in bootloader";
        case LIRRA_DEVICE_BOOTED: return e.openable ? "camera mode (stock webcam firmware)" : "booted (firmware in RAM)";
        case LIRRA_DEVICE_FLASH_BOOTED: return "flash-booted";
        case LIRRA_DEVICE_UNBOOTED: return "unbooted (USB ROM boot)";
        default: return "unknown";
    }
}

std::string usbSpeedWords(int code) {
    switch (code) {
        case 1: return "USB low speed";
        case 2: return "USB full speed";
        case 3: return "USB high speed";
        case 4: return "USB SuperSpeed";
        case 5: return "USB SuperSpeed+";
        default: return "USB speed unknown";
    }
}

// Lists the cameras; on failure reports and returns nullopt.
std::optional<std::vector<lirra_device_entry>> listCameras() {
    const std::string before = lastError();
    std::vector<lirra_device_entry> entries(kListCapacity);
    const int n = lirra_list_devices(entries.data(), kListCapacity);
    if (n <= 0) {
        const std::string after = lastError();
        if (!after.empty() && after != before) {
            reportFailure(nullptr, "cannot list cameras", after);
            return std::nullopt;
        }
        entries.clear();
        return entries;
    }
    entries.resize(static_cast<std::size_t>(n));
    return entries;
}

std::string field(const char* text, std::size_t size) {
    return std::string(text, strnlen(text, size));
}

// ---------------------------------------------------------------------------
// Frames from the library

// Shared between the frame callback (frame pump thread) and the main and
// recorder threads. The callback only counts unless frames are kept; then it
// copies the newest frame into 'latest' under 'mutex'.
struct FrameSink {
    std::atomic<long long> frames{0};
    std::atomic<long long> lastFrameNs{0};  // Clock time of the newest arrival; stored before 'frames' grows
    bool keepFrames = false;                // fixed before lirra_open

    std::mutex mutex;
    std::condition_variable arrived;
    Nv12Frame latest;      // guarded by mutex
    long long latestSeq = 0;  // guarded by mutex
    bool closed = false;      // guarded by mutex: no frame will follow
};

extern "C" void onFrame(const std::uint8_t* y, std::int32_t yStride, const std::uint8_t* uv, std::int32_t uvStride,
                        std::int32_t width, std::int32_t height, std::int64_t, void* user, double) {
    auto* sink = static_cast<FrameSink*>(user);
    // The arrival time is stored before the count is published (release), so
    // a reader that sees a count above zero (acquire) also sees its arrival:
    // never a first frame with an arrival at clock zero, which would read as
    // a stall.
    sink->lastFrameNs.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    sink->frames.fetch_add(1, std::memory_order_release);
    if (!sink->keepFrames || y == nullptr || uv == nullptr || width <= 0 || height <= 0) return;
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->latest.assign(y, yStride, uv, uvStride, width, height);
        ++sink->latestSeq;
    }
    sink->arrived.notify_one();
}

// The boot log goes to the console; the line that reports a lost camera is
// also kept for the stream loop (written on the frame pump's thread).
struct BootLogSink {
    explicit BootLogSink(Console& c) : console(c) {}
    Console& console;
    std::atomic<bool> cameraLost{false};
    std::mutex mutex;
    std::string lostText;  // guarded by mutex: "camera lost: ..."
};

extern "C" void onBootLog(const char* line, void* user) {
    auto* sink = static_cast<BootLogSink*>(user);
    const std::string text = line != nullptr ? line : "";
    sink->console.line(text);
    const auto stamp = text.find("] ");
    if (stamp != std::string::npos && text.compare(stamp + 2, 13, "camera lost: ") == 0) {
        {
            std::lock_guard<std::mutex> lock(sink->mutex);
            sink->lostText = text.substr(stamp + 2);
        }
        sink->cameraLost.store(true);
    }
}

// Writes every frame it gets to a Y4M file on its own thread, so the frame
// callback stays a copy. Frames arriving faster than the disk takes them
// replace each other (the newest is written next).
class Recorder {
public:
    Recorder(FrameSink& sink, std::string path, int fps) : sink_(sink), path_(std::move(path)), fps_(fps) {}

    void start() { thread_ = std::thread([this] { run(); }); }

    // Call after lirra_close: writes what is pending, then stops.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(sink_.mutex);
            sink_.closed = true;
        }
        sink_.arrived.notify_all();
        if (thread_.joinable()) thread_.join();
        if (error_.empty()) {
            try {
                writer_.close();
            } catch (const std::exception& e) {
                error_ = e.what();
            }
        }
    }

    bool failed() const { return failed_.load(); }
    // Valid after finish() (or once failed() is true).
    std::string error() const {
        std::lock_guard<std::mutex> lock(errorMutex_);
        return error_;
    }
    long long written() const { return writer_.frames(); }
    const Nv12Frame& lastFrame() const { return frame_; }
    int width() const { return writer_.width(); }
    int height() const { return writer_.height(); }

private:
    void run() {
        long long seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(sink_.mutex);
                sink_.arrived.wait(lock, [&] { return sink_.latestSeq != seen || sink_.closed; });
                if (sink_.latestSeq == seen) return;  // closed, nothing pending
                std::swap(frame_, sink_.latest);
                seen = sink_.latestSeq;
            }
            try {
                if (!writer_.isOpen()) writer_.open(path_, frame_.width, frame_.height, fps_);
                writer_.write(frame_);
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lock(errorMutex_);
                error_ = e.what();
                failed_.store(true);
                return;
            }
        }
    }

    FrameSink& sink_;
    const std::string path_;
    const int fps_;
    std::thread thread_;
    Y4mWriter writer_;      // recorder thread until joined
    Nv12Frame frame_;       // recorder thread until joined: newest frame taken
    std::atomic<bool> failed_{false};
    mutable std::mutex errorMutex_;
    std::string error_;
};

// Fails early, before the camera is touched, when a file cannot be created.
// Leaves an existing file alone and removes one it created.
bool checkWritable(const std::string& path, std::string& why) {
    const bool existed = access(path.c_str(), F_OK) == 0;
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (f == nullptr) {
        why = std::strerror(errno);
        return false;
    }
    std::fclose(f);
    if (!existed) std::remove(path.c_str());
    return true;
}

std::string statusText(long long frames, const lirra_telemetry& t) {
    std::string s = "frames " + std::to_string(frames);
    s += kDot + fixed(t.frame_rate, 1) + " fps";
    s += kDot + std::string("latency ") + fixed(t.latency_ms, 1) + " ms";
    s += kDot + std::string("exposure ") + std::to_string(t.exposure_us) + " us";
    s += kDot + std::string("ISO ") + std::to_string(t.iso);
    s += kDot + std::string("lens ") + std::to_string(t.lens_position);
    s += kDot + std::to_string(t.color_temperature_k) + " K";
    return s;
}

int clampFps(int fps) {
    return std::max(1, std::min(fps, 42));
}

}  // namespace

void installStopHandlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = onBrokenPipe;
    sigaction(SIGPIPE, &action, nullptr);
}

// ---------------------------------------------------------------------------

int runList(bool json) {
    const auto cameras = listCameras();
    if (!cameras) return 1;

    if (json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& e : *cameras) {
            out.push_back({{"mxid", field(e.mxid, sizeof e.mxid)},
                           {"name", field(e.name, sizeof e.name)},
                           {"state", stateKey(e)},
                           {"state_code", e.state},
                           {"state_text", stateWords(e)},
                           {"openable", e.openable}});
        }
        std::printf("%s\n", out.dump(2).c_str());
        std::fflush(stdout);
        reportUnlistedCameras(static_cast<int>(cameras->size()), stderr);
        return 0;
    }

    if (cameras->empty()) {
        std::printf("No cameras found.\n");
        std::fflush(stdout);
        reportUnlistedCameras(0, stderr);
        return 0;
    }
    std::vector<std::vector<std::string>> rows = {{"MX ID", "NAME", "STATE", "OPENABLE"}};
    for (const auto& e : *cameras)
        rows.push_back({field(e.mxid, sizeof e.mxid), field(e.name, sizeof e.name), stateWords(e),
                        e.openable ? "yes" : "no"});
    std::vector<std::size_t> widths(4, 0);
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    reportUnlistedCameras(static_cast<int>(cameras->size()), stderr);
    return 0;
}

int runStream(const StreamRequest& rq, Console& console) {
    // Everything the user typed is checked before the camera is touched.
    lirra_controls controls = defaultControls();
    lirra_controls laterControls;
    std::optional<Region> focusRegion, exposureRegion;
    lirra_open_options options;
    std::memset(&options, 0, sizeof options);
    try {
        for (const auto& s : rq.sets) applyAssignment(controls, s);
        laterControls = controls;
        for (const auto& s : rq.laterSets) applyAssignment(laterControls, s);
        if (!rq.focusRegion.empty()) focusRegion = parseRegion(rq.focusRegion);
        if (!rq.exposureRegion.empty()) exposureRegion = parseRegion(rq.exposureRegion);
        options.fps = rq.fps;
        options.skip_isp_scale = rq.ispScale.empty();
        if (!rq.ispScale.empty()) {
            const IspScale scale = parseIspScale(rq.ispScale);
            options.isp_scale_numerator = scale.numerator;
            options.isp_scale_denominator = scale.denominator;
        }
        options.orientation = parseOrientation(rq.orientation);
        options.tuning_blob_path = rq.tuning.empty() ? nullptr : rq.tuning.c_str();
    } catch (const std::invalid_argument& e) {
        reportFailure(nullptr, e.what(), "");
        return 2;
    }
    for (const std::string* path : {&rq.snapshot, &rq.record}) {
        std::string why;
        if (!path->empty() && !checkWritable(*path, why)) {
            reportFailure(nullptr, "cannot write " + *path, why);
            return 1;
        }
    }

    std::string id = rq.id;
    if (id.empty()) {
        const auto cameras = listCameras();
        if (!cameras) return 1;
        for (const auto& e : *cameras) {
            if (e.openable) {
                id = field(e.mxid, sizeof e.mxid);
                break;
            }
        }
        if (id.empty()) {
            reportFailure(nullptr,
                          cameras->empty() ? "no camera found"
                                           : "no openable camera among the " + std::to_string(cameras->size()) +
                                                 " listed (see 'lirra list')",
                          "");
            reportUnlistedCameras(static_cast<int>(cameras->size()), stderr);
            return 1;
        }
    }
    if (stopRequested()) return 130;

    FrameSink sink;
    sink.keepFrames = !rq.snapshot.empty() || !rq.record.empty();

    console.line("Opening camera " + id + " ...");
    BootLogSink bootLogSink(console);
    lirra_set_boot_logger(onBootLog, &bootLogSink);
    gBooting.store(true);
    LirraDeviceHandle* handle = lirra_open(id.c_str(), &options, onFrame, &sink);
    gBooting.store(false);
    if (handle == nullptr) {
        lirra_set_boot_logger(nullptr, nullptr);
        reportFailure(&console, "cannot open camera " + id, lastError());
        return 1;
    }

    std::optional<Recorder> recorder;
    if (!rq.record.empty()) {
        recorder.emplace(sink, rq.record, clampFps(rq.fps));
        recorder->start();
    }

    char sensor[128] = {0};
    int usbSpeed = 0;
    lirra_get_info(handle, sensor, sizeof sensor, &usbSpeed, nullptr, nullptr);

    lirra_set_controls(handle, &controls);
    if (focusRegion) lirra_set_focus_region(handle, focusRegion->x, focusRegion->y, focusRegion->w, focusRegion->h);
    if (exposureRegion)
        lirra_set_exposure_region(handle, exposureRegion->x, exposureRegion->y, exposureRegion->w, exposureRegion->h);
    if (rq.autofocus) lirra_trigger_autofocus(handle);
    const long long framesAtControls = sink.frames.load();

    // Stream until the time is up, enough frames came, the user stops it or
    // the camera goes quiet.
    const auto started = Clock::now();
    const auto refresh = console.terminal() ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
    auto nextStatus = started + refresh;
    // A camera that never sends or stops sending frames ends the stream.
    constexpr auto kFirstFrameTimeout = std::chrono::seconds(20);
    constexpr auto kStallTimeout = std::chrono::seconds(5);
    bool laterApplied = rq.laterSets.empty();
    std::string failure;
    bool cameraLost = false;
    lirra_telemetry telemetry;
    std::memset(&telemetry, 0, sizeof telemetry);
    for (;;) {
        const auto now = Clock::now();
        if (stopRequested() || console.broken()) break;
        if (rq.seconds > 0 && now - started >= std::chrono::duration<double>(rq.seconds)) break;
        const long long frames = sink.frames.load(std::memory_order_acquire);
        if (rq.frames > 0 && frames - framesAtControls >= rq.frames) break;
        if (recorder && recorder->failed()) {
            failure = "recording stopped";
            break;
        }
        if (bootLogSink.cameraLost.load()) {
            // What was recorded so far is kept (recording, snapshot).
            cameraLost = true;
            break;
        }
        if (frames == 0 && now - started > kFirstFrameTimeout) {
            failure = "no frame arrived from the camera";
            break;
        }
        const Clock::time_point lastFrame{Clock::duration(sink.lastFrameNs.load())};
        if (frames > 0 && now - lastFrame > kStallTimeout) {
            failure = "the camera stopped sending frames";
            break;
        }
        if (!laterApplied && now - started >= std::chrono::duration<double>(rq.laterAfter)) {
            std::string list;
            for (const auto& s : rq.laterSets) list += " " + s;
            console.line("Changing controls:" + list);
            lirra_set_controls(handle, &laterControls);
            laterApplied = true;
        }
        if (now >= nextStatus) {
            lirra_get_telemetry(handle, &telemetry);
            std::string text = statusText(frames, telemetry);
            if (!console.terminal())
                text = "[" + fixed(std::chrono::duration<double>(now - started).count(), 1) + " s] " + text;
            console.status(text);
            nextStatus += refresh;
            if (nextStatus < now) nextStatus = now + refresh;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    console.endStatus();

    int width = 0, height = 0;
    lirra_get_info(handle, nullptr, 0, nullptr, &width, &height);
    lirra_get_telemetry(handle, &telemetry);
    const std::string errorBeforeClose = lastError();
    lirra_close(handle);
    lirra_set_boot_logger(nullptr, nullptr);
    const long long frames = sink.frames.load();
    // The session is released even when the device close fails; the failure
    // is still worth an exit status.
    const std::string errorAfterClose = lastError();
    const bool closeFailed = errorAfterClose != errorBeforeClose && errorAfterClose.rfind("close failed", 0) == 0;

    if (recorder) recorder->finish();
    if (cameraLost) {
        std::string text;
        {
            std::lock_guard<std::mutex> lock(bootLogSink.mutex);
            text = bootLogSink.lostText;
        }
        reportFailure(&console, text, "");
    }
    if (!failure.empty()) {
        std::string why = recorder && recorder->failed() ? recorder->error() : lastError();
        reportFailure(&console, failure, why);
        return 1;
    }

    console.line("Closed camera " + id + kDot + std::to_string(frames) + " frames in " + fixed(elapsed, 1) + " s (" +
                 fixed(elapsed > 0 ? static_cast<double>(frames) / elapsed : 0.0, 1) + " fps)" + kDot +
                 std::to_string(width) + "x" + std::to_string(height) + kDot + (sensor[0] ? sensor : "no sensor") +
                 kDot + usbSpeedWords(usbSpeed));
    if (frames > 0) console.line("Last telemetry: " + statusText(frames, telemetry));

    int status = cameraLost ? 1 : 0;
    if (closeFailed) {
        reportFailure(&console, "camera " + id + " did not close cleanly", errorAfterClose);
        status = 1;
    }
    if (recorder) {
        if (!recorder->error().empty()) {
            reportFailure(&console, "recording to " + rq.record + " failed", recorder->error());
            status = 1;
        } else {
            console.line("Recorded " + std::to_string(recorder->written()) + " frames (" +
                         std::to_string(recorder->width()) + "x" + std::to_string(recorder->height()) + ") to " +
                         rq.record);
        }
    }
    if (!rq.snapshot.empty()) {
        // Without a recorder the newest frame is still in the sink; the
        // recorder takes each frame out of it and keeps the last one.
        const Nv12Frame& frame = recorder ? recorder->lastFrame() : sink.latest;
        if (frame.empty()) {
            reportFailure(&console, "no frame to write to " + rq.snapshot, "");
            return 1;
        }
        try {
            writePng(rq.snapshot, frame.width, frame.height, nv12ToRgb(frame));
        } catch (const std::exception& e) {
            reportFailure(&console, e.what(), "");
            return 1;
        }
        console.line("Snapshot " + std::to_string(frame.width) + "x" + std::to_string(frame.height) + " written to " +
                     rq.snapshot);
    }
    return status;
}

}  // namespace lirra::tool

// lirra stream / snapshot / demo: boot a camera, stream with live telemetry,
// push controls and regions, write snapshots and recordings; through the
// library's public C interface only.
#include "Capture.hpp"
#include "CommandSupport.hpp"
#include "Commands.hpp"
#include "Console.hpp"
#include "ExitStatus.hpp"
#include "ImageFiles.hpp"
#include "LirraBridge.h"
#include "Options.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <condition_variable>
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
    Nv12Frame latest;         // guarded by mutex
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

// What the stream prints: plain lines for people, or with --json one JSON
// object per line for scripts ({"type": "boot" | "message" | "status" |
// "closed" | "snapshot" | "recorded", ...}). Failures go to stderr as text
// either way.
class StreamOutput {
public:
    StreamOutput(Console& console, bool json) : console_(console), json_(json) {}

    bool json() const { return json_; }
    Console& console() { return console_; }

    // A boot-log line; runs on the library's threads (see Console).
    void boot(const char* line) {
        if (json_)
            console_.line(nlohmann::ordered_json{{"type", "boot"}, {"text", line}}.dump());
        else
            console_.line(line);
    }
    // A message for people; in JSON with the given fields added.
    void message(const std::string& text, nlohmann::ordered_json fields = nlohmann::ordered_json::object(),
                 const char* type = "message") {
        if (!json_) {
            console_.line(text);
            return;
        }
        nlohmann::ordered_json j = {{"type", type}};
        if (std::string(type) == "message") j["text"] = text;
        for (auto it = fields.begin(); it != fields.end(); ++it) j[it.key()] = it.value();
        console_.line(j.dump());
    }

private:
    Console& console_;
    const bool json_;
};

// The boot log goes to the stream's output; the line that reports a lost
// camera is also kept for the stream loop (written on the frame pump's
// thread).
struct BootLogSink {
    explicit BootLogSink(StreamOutput& o) : output(o) {}
    StreamOutput& output;
    std::atomic<bool> cameraLost{false};
    std::atomic<bool> mjpeg{false};  // the open said the frames cross the link as MJPEG
    std::mutex mutex;
    std::string lostText;  // guarded by mutex: "camera lost: ..."
};

extern "C" void onBootLog(const char* line, void* user) {
    auto* sink = static_cast<BootLogSink*>(user);
    const std::string text = line != nullptr ? line : "";
    sink->output.boot(text.c_str());
    if (saysMjpegTransport(text)) sink->mjpeg.store(true);
    if (std::string lost = cameraLostText(text); !lost.empty()) {
        {
            std::lock_guard<std::mutex> lock(sink->mutex);
            sink->lostText = std::move(lost);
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

    void start() {
        thread_ = std::thread([this] { run(); });
    }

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
    Y4mWriter writer_;  // recorder thread until joined
    Nv12Frame frame_;   // recorder thread until joined: newest frame taken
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

nlohmann::ordered_json statusJson(double seconds, long long frames, const lirra_telemetry& t) {
    return {{"type", "status"},
            {"seconds", std::round(seconds * 10.0) / 10.0},
            {"frames", frames},
            {"fps", t.frame_rate},
            {"latency_ms", t.latency_ms},
            {"exposure_us", t.exposure_us},
            {"iso", t.iso},
            {"lens_position", t.lens_position},
            {"color_temperature_k", t.color_temperature_k}};
}

// Everything the stream needs, checked before any camera is touched.
// Throws std::invalid_argument with the message for the user.
struct Prepared {
    CaptureSettings capture;
    lirra_controls laterControls{};
};

Prepared prepare(const StreamRequest& rq) {
    Prepared p;
    // A recording at the full 4K sensor size is 370 MB/s of raw video: unless
    // a size was asked for, record 1280x720.
    p.capture = prepareCapture(rq, rq.record.empty() ? std::nullopt : std::optional<FrameSize>(kRecordDefaultSize));
    p.laterControls = p.capture.controls;
    for (const auto& s : rq.laterSets) applyAssignment(p.laterControls, s);
    if (!std::isfinite(rq.seconds) || rq.seconds < 0)
        throw std::invalid_argument("--seconds must be a number of seconds, 0 or more");
    if (!rq.snapshot.empty() && fileExtension(rq.snapshot) != ".png")
        throw std::invalid_argument("snapshot " + rq.snapshot + ": lirra writes PNG pictures, name the file *.png");
    if (!rq.record.empty() && fileExtension(rq.record) != ".y4m")
        throw std::invalid_argument("recording " + rq.record + ": lirra writes Y4M video, name the file *.y4m");
    return p;
}

}  // namespace

int runStream(const StreamRequest& rq, Console& console) {
    // Everything the user typed is checked before the camera is touched.
    Prepared p;
    try {
        p = prepare(rq);
    } catch (const std::invalid_argument& e) {
        reportFailure(nullptr, e.what(), "");
        return kExitUsage;
    }
    for (const std::string* path : {&rq.snapshot, &rq.record}) {
        std::string why;
        if (!path->empty() && !checkWritable(*path, why)) {
            reportFailure(nullptr, "cannot write " + *path, why);
            return kExitFailure;
        }
    }
    StreamOutput out(console, rq.json);
    // Streams end cleanly on Ctrl-C, SIGTERM, SIGHUP or a closed standard output.
    installStopHandlers(BrokenPipe::Stops);

    if (stopRequested()) return kExitInterrupted;

    FrameSink sink;
    sink.keepFrames = !rq.snapshot.empty() || !rq.record.empty();

    // Without --id the library chooses the camera; the boot log names it.
    nlohmann::ordered_json opening = {{"event", "opening"}};
    if (!rq.id.empty()) opening["mxid"] = rq.id;
    out.message("Opening " + cameraWords(rq.id) + " ...", opening);
    BootLogSink bootLogSink(out);
    const Boot boot = bootCamera(rq.id, p.capture, onFrame, &sink, onBootLog, &bootLogSink, console);
    const std::string& id = boot.id;
    if (boot.status == kExitInterrupted)
        out.message("Closed camera " + id + " (stopped during the boot)", {{"event", "stopped"}, {"mxid", id}});
    if (boot.status != kExitOk) return boot.status;
    LirraDeviceHandle* const handle = boot.handle;

    std::optional<Recorder> recorder;
    if (!rq.record.empty()) {
        recorder.emplace(sink, rq.record, p.capture.options.fps);
        recorder->start();
    }

    char sensor[128] = {0};
    int usbSpeed = 0;
    lirra_get_info(handle, sensor, sizeof sensor, &usbSpeed, nullptr, nullptr);

    StartingCommands starting(p.capture);
    starting.sendControls(handle, sink.frames.load(std::memory_order_acquire));
    long long framesAtControls = 0;  // --frames counts from the last command sent

    // Stream until the time is up, enough frames came, the user stops it or
    // the camera goes quiet.
    const auto started = Clock::now();
    const bool plain = console.terminal() && !rq.json;
    const auto refresh = plain ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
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
        if (starting.poll(handle, frames)) framesAtControls = frames;
        if (!starting.pending() && rq.frames > 0 && frames - framesAtControls >= rq.frames) break;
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
            out.message("Changing controls:" + list, {{"event", "controls"}, {"set", rq.laterSets}});
            lirra_set_controls(handle, &p.laterControls);
            laterApplied = true;
        }
        if (now >= nextStatus) {
            lirra_get_telemetry(handle, &telemetry);
            const double seconds = std::chrono::duration<double>(now - started).count();
            if (rq.json) {
                console.line(statusJson(seconds, frames, telemetry).dump());
            } else {
                std::string text = statusText(frames, telemetry);
                if (!console.terminal()) text = "[" + fixed(seconds, 1) + " s] " + text;
                console.status(text);
            }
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
    // The session is released even when the device close fails; the failure
    // is still worth an exit status.
    const std::string closeFailure = closeCamera(handle);
    const long long frames = sink.frames.load();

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
        return kExitFailure;
    }

    const double rate = elapsed > 0 ? static_cast<double>(frames) / elapsed : 0.0;
    const bool mjpeg = bootLogSink.mjpeg.load();
    out.message("Closed camera " + id + kDot + std::to_string(frames) + " frames in " + fixed(elapsed, 1) + " s (" +
                    fixed(rate, 1) + " fps)" + kDot + std::to_string(width) + "x" + std::to_string(height) + kDot +
                    (sensor[0] ? sensor : "no sensor") + kDot + usbSpeedWords(usbSpeed) + kDot +
                    (mjpeg ? "MJPEG, decoded to NV12" : "raw NV12"),
                {{"mxid", id},
                 {"frames", frames},
                 {"seconds", std::round(elapsed * 10.0) / 10.0},
                 {"fps", std::round(rate * 10.0) / 10.0},
                 {"width", width},
                 {"height", height},
                 {"sensor", sensor},
                 {"usb_speed", usbSpeed},
                 {"usb_speed_text", usbSpeedWords(usbSpeed)},
                 {"transport", mjpeg ? "mjpeg" : "nv12"},
                 {"telemetry", statusJson(elapsed, frames, telemetry)}},
                "closed");
    if (frames > 0 && !rq.json) console.line("Last telemetry: " + statusText(frames, telemetry));

    int status = cameraLost ? kExitFailure : kExitOk;
    if (!closeFailure.empty()) {
        reportCloseFailure(&console, id, closeFailure);
        status = kExitFailure;
    }
    if (recorder) {
        if (!recorder->error().empty()) {
            reportFailure(&console, "recording to " + rq.record + " failed", recorder->error());
            status = kExitFailure;
        } else {
            out.message("Recorded " + std::to_string(recorder->written()) + " frames (" +
                            std::to_string(recorder->width()) + "x" + std::to_string(recorder->height()) + ") to " +
                            rq.record,
                        {{"file", rq.record},
                         {"frames", recorder->written()},
                         {"width", recorder->width()},
                         {"height", recorder->height()}},
                        "recorded");
        }
    }
    if (!rq.snapshot.empty()) {
        // Without a recorder the newest frame is still in the sink; the
        // recorder takes each frame out of it and keeps the last one.
        const Nv12Frame& frame = recorder ? recorder->lastFrame() : sink.latest;
        if (frame.empty()) {
            reportFailure(&console, "no frame to write to " + rq.snapshot, "");
            return kExitFailure;
        }
        try {
            writePng(rq.snapshot, frame.width, frame.height, nv12ToRgb(frame));
        } catch (const std::exception& e) {
            reportFailure(&console, e.what(), "");
            return kExitFailure;
        }
        out.message("Snapshot " + std::to_string(frame.width) + "x" + std::to_string(frame.height) + " written to " +
                        rq.snapshot,
                    {{"file", rq.snapshot}, {"width", frame.width}, {"height", frame.height}}, "snapshot");
    }
    return status;
}

}  // namespace lirra::tool

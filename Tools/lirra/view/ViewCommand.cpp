// lirra view: the session's life on the main thread.
//
// Order: the server starts first (the page may be open during the boot),
// then the camera is opened (blocking), then the main thread samples the
// telemetry four times a second until a stop. Shutdown: the session is
// closed (no frame callback runs after that), the boot logger removed, the
// last state published, then the event log and the frame hub are closed
// (no new events or frames, no snapshot waits), and the server gives the
// pages a moment for what is queued before it closes every connection and
// joins its threads.
#include "ViewCommand.hpp"

#include "Console.hpp"
#include "ControlPanel.hpp"
#include "EventLog.hpp"
#include "FrameHub.hpp"
#include "LirraBridge.h"
#include "Options.hpp"
#include "ViewServer.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace lirra::tool {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> gStops{0};
std::atomic<bool> gOpening{false};

extern "C" void onViewStop(int) {
    if (gStops.fetch_add(1) >= 1 && gOpening.load()) _exit(130);  // second Ctrl-C during the boot
}

void installViewSignals() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onViewStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Browsers that go away mid-write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
}

std::string lastError() {
    const char* text = lirra_last_error();
    return text != nullptr ? text : "";
}

struct Context {
    Console* console;
    view::EventLog* events;
    view::FrameHub* frames;
};

extern "C" void onViewBootLog(const char* line, void* user) {
    auto* ctx = static_cast<Context*>(user);
    const std::string text = line != nullptr ? line : "";
    ctx->console->line(text);
    ctx->events->publish("boot", nlohmann::json{{"line", text}}.dump());
}

extern "C" void onViewFrame(const std::uint8_t* y, std::int32_t yStride, const std::uint8_t* uv,
                            std::int32_t uvStride, std::int32_t width, std::int32_t height, std::int64_t, void* user,
                            double) {
    static_cast<Context*>(user)->frames->onFrame(y, yStride, uv, uvStride, width, height);
}

void publishState(view::EventLog& events, const std::string& state, const std::string& text,
                  const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json j = extra;
    j["state"] = state;
    j["text"] = text;
    events.publish("state", j.dump());
}

bool stopWanted(const view::ViewSession& session) {
    return gStops.load() > 0 || session.stopRequested.load();
}

}  // namespace

int runView(const StreamRequest& rq, const ViewOptions& vo, Console& console) {
    installViewSignals();
    lirra_controls controls = defaultControls();
    // Manual fields start where a switch to manual does no harm (they are
    // not sent while their automatic switch is on); the page seeds them from
    // the telemetry when the user turns a switch to manual.
    controls.exposure_us = 20000;
    controls.iso = 400;
    controls.lens_position = 128;
    controls.af_lens_max = 255;
    controls.white_balance_k = 5000;
    std::optional<Region> focusRegion, exposureRegion;
    lirra_open_options options;
    std::memset(&options, 0, sizeof options);
    try {
        for (const auto& s : rq.sets) applyAssignment(controls, s);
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
        std::fprintf(stderr, "lirra: %s\n", e.what());
        return 2;
    }
    if (vo.port < 0 || vo.port > 65535) {
        std::fprintf(stderr, "lirra: bad port %d: expected 0..65535\n", vo.port);
        return 2;
    }

    view::ViewSession session;
    session.controls = controls;
    session.orientation = options.orientation;
    view::EventLog events;
    view::FrameHub frames;
    const std::string token = view::newToken();
    // The server sets the hub's and the log's listeners: before the encoder
    // thread starts.
    view::ViewServer server(session, frames, events, token);
    frames.start();
    std::string why;
    if (!server.bind(vo.listen, vo.port, why)) {
        std::fprintf(stderr, "lirra: %s\n", why.c_str());
        frames.shutdown();
        return 1;
    }
    server.start();
    const bool loopback = vo.listen == "127.0.0.1" || vo.listen == "::1" || vo.listen == "localhost" ||
                          vo.listen.rfind("127.", 0) == 0;
    if (!loopback)
        std::fprintf(stderr,
                     "lirra: warning: listening on %s: other machines can reach this viewer (the token in the "
                     "address still guards every change)\n",
                     vo.listen.c_str());
    const std::string host = vo.listen.find(':') != std::string::npos ? "[" + vo.listen + "]" : vo.listen;
    console.line("View the camera at http://" + host + ":" + std::to_string(server.port()) + "/?token=" + token);

    Context ctx{&console, &events, &frames};
    int status = 0;
    LirraDeviceHandle* handle = nullptr;

    // Which camera.
    std::string id = rq.id;
    if (id.empty()) {
        std::vector<lirra_device_entry> entries(64);
        const std::string before = lastError();
        const int n = lirra_list_devices(entries.data(), static_cast<int>(entries.size()));
        for (int i = 0; i < n && id.empty(); ++i)
            if (entries[static_cast<std::size_t>(i)].openable)
                id.assign(entries[static_cast<std::size_t>(i)].mxid,
                          strnlen(entries[static_cast<std::size_t>(i)].mxid, sizeof entries[0].mxid));
        if (id.empty()) {
            const std::string after = lastError();
            const std::string text = n <= 0 && after != before && !after.empty() ? "cannot list cameras: " + after
                                     : n <= 0 ? "no camera found"
                                              : "no openable camera among the " + std::to_string(n) + " listed";
            std::fprintf(stderr, "lirra: %s\n", text.c_str());
            publishState(events, "failed", text);
            status = 1;
        }
    }

    if (status == 0 && !stopWanted(session)) {
        {
            std::lock_guard<std::mutex> lock(session.mutex);
            session.cameraId = id;
        }
        console.line("Opening camera " + id + " ...");
        publishState(events, "opening", "Opening camera " + id, {{"camera", id}});
        lirra_set_boot_logger(onViewBootLog, &ctx);
        gOpening.store(true);
        handle = lirra_open(id.c_str(), &options, onViewFrame, &ctx);
        gOpening.store(false);
        if (handle != nullptr && gStops.load() > 0) {
            // Ctrl-C came during the boot, which cannot be cut short: close
            // at once and end as an interrupted command does.
            publishState(events, "closing", "Stopped during the boot");
            lirra_close(handle);
            handle = nullptr;
            console.line("Closed camera " + id + " (stopped during the boot)");
            status = 130;
        } else if (handle == nullptr) {
            const std::string text = "cannot open camera " + id + ": " + lastError();
            std::fprintf(stderr, "lirra: %s\n", text.c_str());
            publishState(events, "failed", text, {{"error", lastError()}});
            status = 1;
        }
    }

    if (status == 0 && handle == nullptr && gStops.load() > 0) status = 130;  // stopped before the open

    if (handle != nullptr) {
        char sensor[128] = {0};
        int usbSpeed = 0;
        lirra_get_info(handle, sensor, sizeof sensor, &usbSpeed, nullptr, nullptr);
        {
            std::lock_guard<std::mutex> lock(session.mutex);
            session.handle = handle;
            lirra_set_controls(handle, &session.controls);
            if (focusRegion) lirra_set_focus_region(handle, focusRegion->x, focusRegion->y, focusRegion->w, focusRegion->h);
            if (exposureRegion)
                lirra_set_exposure_region(handle, exposureRegion->x, exposureRegion->y, exposureRegion->w,
                                          exposureRegion->h);
            if (rq.autofocus) lirra_trigger_autofocus(handle);
        }
        const std::string errorAtOpen = lastError();
        publishState(events, "streaming", "Streaming from camera " + id,
                     {{"camera", id}, {"sensor", sensor}, {"usbSpeed", usbSpeed}});

        // Telemetry and the camera's health, until a stop.
        constexpr auto kSample = std::chrono::milliseconds(250);
        constexpr auto kFirstFrameTimeout = std::chrono::seconds(20);
        constexpr auto kStallTimeout = std::chrono::seconds(3);
        const auto opened = Clock::now();
        auto lastProgress = opened;
        long long lastSeen = 0;
        bool lost = false;
        auto nextSample = opened;
        while (!stopWanted(session)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto now = Clock::now();
            const view::EncoderStats stats = frames.stats();
            if (stats.framesSeen != lastSeen) {
                lastSeen = stats.framesSeen;
                lastProgress = now;
            }
            if (!lost && ((lastSeen == 0 && now - opened > kFirstFrameTimeout) ||
                          (lastSeen > 0 && now - lastProgress > kStallTimeout))) {
                // The library's own words when it has any, else ours.
                const std::string error = lastError();
                const std::string text = error != errorAtOpen && !error.empty() ? error
                                         : lastSeen == 0 ? "no frame arrived from the camera"
                                                         : "the camera stopped sending frames";
                std::fprintf(stderr, "lirra: camera %s: %s\n", id.c_str(), text.c_str());
                publishState(events, "lost", text, {{"error", text}});
                lost = true;
                status = 1;
            }
            if (now < nextSample) continue;
            nextSample = now + kSample;
            lirra_telemetry t;
            std::memset(&t, 0, sizeof t);
            int width = 0, height = 0;
            lirra_get_telemetry(handle, &t);
            lirra_get_info(handle, nullptr, 0, nullptr, &width, &height);
            events.publish("telemetry", nlohmann::json{{"t", std::chrono::duration<double>(now - opened).count()},
                                                       {"latency_ms", t.latency_ms},
                                                       {"frame_rate", t.frame_rate},
                                                       {"exposure_us", t.exposure_us},
                                                       {"iso", t.iso},
                                                       {"lens_position", t.lens_position},
                                                       {"color_temperature_k", t.color_temperature_k},
                                                       {"width", width},
                                                       {"height", height},
                                                       {"frames", stats.framesSeen},
                                                       {"mean_luma", stats.meanLuma}}
                                            .dump());
        }
    }

    // Until a stop the page keeps showing a failure.
    while (!stopWanted(session)) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    if (handle != nullptr) {
        publishState(events, "closing", "Closing camera " + id);
        {
            // No handler uses the handle once it is taken out under the lock.
            std::lock_guard<std::mutex> lock(session.mutex);
            session.handle = nullptr;
        }
        const std::string before = lastError();
        lirra_close(handle);
        const std::string after = lastError();
        if (after != before && after.rfind("close failed", 0) == 0) {
            std::fprintf(stderr, "lirra: camera %s did not close cleanly: %s\n", id.c_str(), after.c_str());
            status = 1;
        }
        console.line("Closed camera " + id);
    }
    lirra_set_boot_logger(nullptr, nullptr);
    publishState(events, "closed", handle != nullptr ? "Camera " + id + " closed" : "Viewer stopped");
    // Nothing new after this; open pages get what is still queued for them
    // within the server's grace time, then every connection is closed.
    events.close();
    frames.shutdown();
    server.stop(std::chrono::milliseconds(200));
    return status;
}

}  // namespace lirra::tool

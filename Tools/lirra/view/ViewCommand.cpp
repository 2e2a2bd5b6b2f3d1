// lirra view: the session's life on the main thread.
//
// Order: the capture options are checked (Capture.hpp), the server starts
// (the page may be open during the boot) with connection limits from the
// process's descriptors, then the camera is chosen and opened (blocking)
// and the limits are taken again from what is left, then the main thread
// sends the starting commands and samples the telemetry four times a second
// until a stop (a loss the library reports marks the session lost at once,
// from its boot-log line). Shutdown: the
// session is closed (no frame callback runs after that) and the boot logger
// removed (closeCamera), the last state published, then the event log and
// the frame hub are closed (no new events or frames, no snapshot waits), and
// the server gives the pages a moment for what is queued before it closes
// every connection and joins its threads.
#include "ViewCommand.hpp"

#include "Capture.hpp"
#include "CommandSupport.hpp"
#include "ConnectionBudget.hpp"
#include "Console.hpp"
#include "ControlPanel.hpp"
#include "EventLog.hpp"
#include "ExitStatus.hpp"
#include "FrameHub.hpp"
#include "LirraBridge.h"
#include "ViewServer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lirra::tool {
namespace {

using Clock = std::chrono::steady_clock;

struct Context {
    Console* console;
    view::EventLog* events;
    view::FrameHub* frames;
    view::ViewSession* session;
};

// Under the library's boot-log lock: takes only the console's, the event
// log's, the loss's and the frame hub's locks, each alone.
extern "C" void onViewBootLog(const char* line, void* user) {
    auto* ctx = static_cast<Context*>(user);
    const std::string text = line != nullptr ? line : "";
    if (const std::string lost = cameraLostText(text); !lost.empty()) {
        // Changes and snapshots fail at once from here (before anyone reads
        // the line); a snapshot waiting for a frame stops waiting.
        ctx->session->markLost(lost);
        ctx->frames->noMoreFrames();
    }
    ctx->console->line(text);
    ctx->events->publish("boot", nlohmann::json{{"line", text}}.dump());
}

extern "C" void onViewFrame(const std::uint8_t* y, std::int32_t yStride, const std::uint8_t* uv, std::int32_t uvStride,
                            std::int32_t width, std::int32_t height, std::int64_t, void* user, double) {
    static_cast<Context*>(user)->frames->onFrame(y, yStride, uv, uvStride, width, height);
}

void publishState(view::EventLog& events, const std::string& state, const std::string& text,
                  const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json j = extra;
    j["state"] = state;
    j["text"] = text;
    events.publish("state", j.dump());
}

// Ctrl-C, SIGTERM, SIGHUP or the page's stop button.
bool stopWanted(const view::ViewSession& session) {
    return stopRequested() || session.stopRequested.load();
}

}  // namespace

int runView(const CaptureRequest& rq, const ViewOptions& vo, Console& console) {
    // Everything the user typed is checked before the camera is touched.
    CaptureSettings settings;
    try {
        settings = prepareCapture(rq);
    } catch (const std::invalid_argument& e) {
        reportFailure(nullptr, e.what(), "");
        return kExitUsage;
    }
    if (vo.port < 0 || vo.port > 65535) {
        reportFailure(nullptr, "bad port " + std::to_string(vo.port) + ": expected 0..65535", "");
        return kExitUsage;
    }
    installStopHandlers(BrokenPipe::Ignored);

    view::ViewSession session;
    session.controls = settings.controls;
    session.orientation = settings.options.orientation;
    view::EventLog events;
    view::FrameHub frames;
    const std::string token = view::newToken();
    // Every connection is a descriptor: the limits follow from what the
    // process may have.
    const std::size_t descriptors = view::raiseDescriptorLimit();
    const view::ConnectionLimits connections = view::connectionLimitsFor(descriptors, view::descriptorsInUse());
    view::ServerLimits limits;
    limits.maxConnections = connections.proven;
    limits.maxUnproven = connections.unproven;
    // The server sets the hub's and the log's listeners: before the encoder
    // thread starts.
    view::ViewServer server(session, frames, events, token, limits);
    frames.start();
    std::string why;
    if (!server.bind(vo.listen, vo.port, why)) {
        reportFailure(nullptr, why, "");
        frames.shutdown();
        return kExitFailure;
    }
    server.start();
    const bool loopback =
        vo.listen == "127.0.0.1" || vo.listen == "::1" || vo.listen == "localhost" || vo.listen.rfind("127.", 0) == 0;
    if (!loopback)
        std::fprintf(stderr,
                     "lirra: warning: listening on %s: other machines can reach this viewer (the token in the "
                     "address still guards every change)\n",
                     vo.listen.c_str());
    const std::string host = vo.listen.find(':') != std::string::npos ? "[" + vo.listen + "]" : vo.listen;
    console.line("View the camera at http://" + host + ":" + std::to_string(server.port()) + "/?token=" + token);

    Context ctx{&console, &events, &frames, &session};
    int status = kExitOk;
    LirraDeviceHandle* handle = nullptr;
    std::string closedText = "Viewer stopped";

    // Without --id the library chooses the camera; the boot log names it.
    std::string id = rq.id;
    if (stopWanted(session)) {
        status = kExitInterrupted;
    } else {
        {
            std::lock_guard<std::mutex> lock(session.mutex);
            session.cameraId = id;
        }
        console.line("Opening " + cameraWords(id) + " ...");
        publishState(events, "opening", "Opening " + cameraWords(id),
                     id.empty() ? nlohmann::json::object() : nlohmann::json{{"camera", id}});
        const Boot boot = bootCamera(id, settings, onViewFrame, &ctx, onViewBootLog, &ctx, console);
        handle = boot.handle;
        id = boot.id;
        {
            std::lock_guard<std::mutex> lock(session.mutex);
            session.cameraId = id;
        }
        // The session has opened what it needs (USB, the camera's links):
        // the connections get what is left.
        const std::size_t inUse = view::descriptorsInUse();
        const std::size_t others = inUse - std::min(inUse, server.connections());
        const view::ConnectionLimits now = view::connectionLimitsFor(descriptors, others);
        server.setConnectionLimits(now.proven, now.unproven);
        status = boot.status;
        if (boot.status == kExitFailure) {
            publishState(events, "failed", boot.reason, {{"error", boot.failure}});
            console.line("The page shows why until the viewer is stopped (Ctrl-C)");
        } else if (boot.status == kExitInterrupted) {
            closedText = "Closed camera " + id + " (stopped during the boot)";
            console.line(closedText);
        }
    }

    if (handle != nullptr) {
        char sensor[128] = {0};
        int usbSpeed = 0;
        lirra_get_info(handle, sensor, sizeof sensor, &usbSpeed, nullptr, nullptr);
        StartingCommands starting(settings);
        {
            std::lock_guard<std::mutex> lock(session.mutex);
            session.handle = handle;
            starting.sendControls(handle, frames.stats().framesSeen);
        }
        const std::string errorAtOpen = lastError();
        publishState(events, "streaming", "Streaming from camera " + id,
                     {{"camera", id}, {"sensor", sensor}, {"usbSpeed", usbSpeed}});
        // The terminal says so too: from here a stop closes a streaming
        // camera rather than one still booting.
        console.line("Streaming from camera " + id);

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
            if (starting.pending()) {
                std::lock_guard<std::mutex> lock(session.mutex);
                if (starting.poll(handle, stats.framesSeen) && starting.sendsFocusRegion()) {
                    // The camera now focuses automatically on the region: the
                    // stored record says so too, so the panel shows it.
                    session.controls.af_mode = 1;
                    session.controls.manual_focus = false;
                }
            }
            if (stats.framesSeen != lastSeen) {
                lastSeen = stats.framesSeen;
                lastProgress = now;
            }
            // The library reports a loss in the boot log (markLost); a camera
            // that never sends or stops sending frames counts as lost too.
            std::string lostText = session.lost();
            if (!lost && lostText.empty() &&
                ((lastSeen == 0 && now - opened > kFirstFrameTimeout) ||
                 (lastSeen > 0 && now - lastProgress > kStallTimeout))) {
                // The library's own words when it has any, else ours.
                const std::string error = lastError();
                lostText = error != errorAtOpen && !error.empty() ? error
                           : lastSeen == 0                        ? "no frame arrived from the camera"
                                                                  : "the camera stopped sending frames";
                session.markLost(lostText.rfind("camera lost: ", 0) == 0 ? lostText : "camera lost: " + lostText);
                frames.noMoreFrames();
            }
            if (!lost && !lostText.empty()) {
                reportFailure(&console, "camera " + id, lostText);
                publishState(events, "lost", lostText, {{"error", lostText}});
                lost = true;
                status = kExitFailure;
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
        const std::string closeFailure = closeCamera(handle);
        if (!closeFailure.empty()) {
            reportCloseFailure(&console, id, closeFailure);
            status = kExitFailure;
        }
        console.line("Closed camera " + id);
        closedText = "Camera " + id + " closed";
    }
    publishState(events, "closed", closedText);
    // Nothing new after this; open pages get what is still queued for them
    // within the server's grace time, then every connection is closed.
    events.close();
    frames.shutdown();
    server.stop(std::chrono::milliseconds(200));
    return status;
}

}  // namespace lirra::tool

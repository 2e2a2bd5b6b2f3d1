// Time to picture on the simulated bus at timeScale 1 (the camera's built-in
// delays): lirra_open (or lirra_close then lirra_open) to the entry of the
// first frame callback, split into the camera's own delays and the library's
// part, and a soak of warm close/open toggles.
//
// The camera's own delays are what the simulated camera spends by its
// scenario on the path the open takes (re-enumerations, upload, boot) plus
// the first frame's sensor-to-host latency. depthai-core's searches are what
// its own search loops (bootBootloader's, the device constructor's) spent
// after the camera they sought was listed: one enumeration round or part of
// one each, measured by the simulated bus. The library's part is the rest.
#include "TimeToPicture.hpp"

#include "FirstFrame.hpp"
#include "Measuring.hpp"
#include "ProcessProbes.hpp"
#include "Rows.hpp"

#include "BridgeState.hpp"
#include "LirraBridge.h"
#include "WarmConnections.hpp"

#include <lirra/sim/Simulator.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kOffBusMs = 1000, kBootMs = 1000, kUploadMs = 2000, kLatencyMs = 35;
const char* const kId = "TTP00000000000001";
double gEnumerationMs = 30;  // set once by runTimeToPicture

void loadCamera(const char* state, double latencyMs = kLatencyMs) {
    char json[512];
    std::snprintf(json, sizeof json,
                  R"({"timeScale": 1, "enumerationMs": %g, "cameras": [{"mxid": "%s", "name": "1.1", "state": "%s",)"
                  R"( "sensor": "IMX378", "usbSpeed": "super", "latencyMs": %g, "offBusMs": %g, "bootMs": %g,)"
                  R"( "uploadMs": %g}]})",
                  gEnumerationMs, kId, state, latencyMs, kOffBusMs, kBootMs, kUploadMs);
    lirra::sim::loadScenario(json);
}

// The camera's own delays on the way from its state to streaming.
double cameraPathMs(const std::string& state) {
    if (state == "camera-mode") return 2 * kOffBusMs + kUploadMs + kBootMs;  // jump, ROM boot request, upload, boot
    if (state == "flash-booted") return kOffBusMs + kUploadMs + kBootMs;     // reset, upload, boot
    return kUploadMs + kBootMs;                                              // upload, boot
}

lirra_open_options options() {
    lirra_open_options o{};
    o.isp_scale_numerator = 1;
    o.isp_scale_denominator = 2;
    o.fps = 30;
    return o;
}

struct Sample {
    double totalMs;
    double cameraMs;
    double depthaiMs;
    double closeWaitMs = 0;  // a cold reopen's wait for the device close still running
};

double searchSlackMs() {
    return static_cast<double>(lirra::sim::searchSlack().count()) / 1e6;
}

// lirra_open from the state to the first frame.
bool coldOpen(const char* state, Sample& out) {
    loadCamera(state);
    const auto o = options();
    FirstFrame ff;
    const double slack0 = searchSlackMs();
    const std::int64_t t0 = nowNs();
    LirraDeviceHandle* h = lirra_open(kId, &o, &FirstFrame::onFrame, &ff);
    if (h == nullptr || !ff.wait()) {
        std::fprintf(stderr, "cold open (%s) failed: %s\n", state, lirra_last_error());
        lirra_close(h);
        return false;
    }
    out = {static_cast<double>(ff.atNs - t0) / 1e6, cameraPathMs(state) + ff.latencyMs, searchSlackMs() - slack0};
    lirra_close(h);
    lirra::closeAllWarm();
    return true;
}

// A streaming session closed and the same camera opened again, to the
// first frame of the new session; `samples` rounds on one session chain.
bool reopen(const char* state, bool warm, int samples, std::vector<Sample>& out) {
    loadCamera(state);
    lirra::setKeepWarmForTesting(warm ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(0));
    const auto o = options();
    auto ff = std::make_unique<FirstFrame>();
    LirraDeviceHandle* h = lirra_open(kId, &o, &FirstFrame::onFrame, ff.get());
    bool ok = h != nullptr && ff->wait(3);
    for (int i = 0; ok && i < samples; ++i) {
        auto next = std::make_unique<FirstFrame>();
        const double slack0 = searchSlackMs();
        const std::int64_t t0 = nowNs();
        lirra_close(h);
        // The wait lirra_open makes for the device close still running on
        // the library's thread, taken out here to be timed (the open then
        // finds nothing to wait for).
        const std::int64_t w0 = nowNs();
        if (!warm) lirra::waitForPendingCloses(kId);
        const double closeWaitMs = warm ? 0.0 : static_cast<double>(nowNs() - w0) / 1e6;
        h = lirra_open(kId, &o, &FirstFrame::onFrame, next.get());
        ok = h != nullptr && next->wait(3);
        if (ok) {
            // Cold: the camera resets after the close (off the bus for
            // kOffBusMs) and walks again. What depthai-core's close waits
            // beyond the camera's return (its search's rounds, the joins of
            // its link threads) counts as depthai-core's.
            const double path = warm ? 0.0 : kOffBusMs + cameraPathMs(state);
            const double closeBeyondCamera = warm ? 0.0 : std::max(0.0, closeWaitMs - kOffBusMs);
            out.push_back({static_cast<double>(next->atNs - t0) / 1e6, path + next->latencyMs,
                           searchSlackMs() - slack0 + closeBeyondCamera, closeWaitMs});
        }
        ff = std::move(next);
    }
    if (!ok) std::fprintf(stderr, "reopen (%s, %s) failed: %s\n", state, warm ? "warm" : "cold", lirra_last_error());
    lirra::setKeepWarmForTesting(std::chrono::milliseconds(0));
    lirra_close(h);
    lirra::closeAllWarm();
    return ok;
}

void splitRows(const std::string& name, const std::vector<Sample>& samples) {
    std::vector<double> total, depthai, library;
    double camera = 0;
    for (const Sample& s : samples) {
        total.push_back(s.totalMs);
        depthai.push_back(s.depthaiMs);
        library.push_back(s.totalMs - s.cameraMs - s.depthaiMs);
        camera += s.cameraMs;
    }
    row(name + " p50", "ms", percentile(total, 50));
    if (samples.size() >= 5) row(name + " p99", "ms", percentile(total, 99));
    row(name + ": the camera's own delays", "ms", camera / static_cast<double>(samples.size()));
    row(name + ": depthai-core's searches p50", "ms", percentile(depthai, 50));
    row(name + ": the library's part p50", "ms", percentile(library, 50));
    std::vector<double> closeWait;
    for (const Sample& s : samples)
        if (s.closeWaitMs > 0) closeWait.push_back(s.closeWaitMs);
    if (!closeWait.empty()) row(name + ": wait for the pending device close p50", "ms", percentile(closeWait, 50));
}

}  // namespace

bool runTimeToPicture(bool quick, bool cameraModeAvailable, double enumerationMs) {
    gEnumerationMs = enumerationMs;
    // LIRRA_BENCH_BOOT_LOG=1 shows each open's boot log (its phases) on
    // standard error.
    if (const char* v = std::getenv("LIRRA_BENCH_BOOT_LOG"); v != nullptr && *v == '1') {
        // Each line also carries this process's steady clock in ms, finer
        // than the log's own stamps, to split an open into its phases.
        lirra_set_boot_logger(
            [](const char* line, void*) {
                std::fprintf(stderr, "%12.1f %s\n", static_cast<double>(nowNs()) / 1e6, line);
            },
            nullptr);
    }
    const int coldRounds = quick ? 1 : 3;
    const int warmRounds = quick ? 10 : 50;
    const int soakToggles = quick ? 50 : 1000;

    std::printf(
        "\nTime to picture, simulated bus at timeScale 1 (re-enumeration %g ms, upload %g ms, boot %g ms, "
        "sensor latency %g ms, enumeration %g ms)\n",
        kOffBusMs, kUploadMs, kBootMs, kLatencyMs, enumerationMs);
    std::vector<const char*> states = {"flash-booted", "unbooted"};
    if (cameraModeAvailable) states.insert(states.begin(), "camera-mode");
    for (const char* state : states) {
        std::vector<Sample> samples;
        for (int i = 0; i < coldRounds; ++i) {
            Sample s{};
            if (!coldOpen(state, s)) return false;
            samples.push_back(s);
        }
        splitRows(std::string("cold open, ") + state, samples);
    }
    const char* reopenState = cameraModeAvailable ? "camera-mode" : "unbooted";
    std::vector<Sample> cold, warm;
    if (!reopen(reopenState, false, coldRounds, cold)) return false;
    splitRows(std::string("close -> reopen cold, ") + reopenState, cold);
    if (!reopen(reopenState, true, warmRounds, warm)) return false;
    splitRows("close -> reopen warm (LIRRA_KEEP_WARM_MS)", warm);

    // The soak: warm toggles in a row, each to its first frame.
    loadCamera("unbooted", 5);
    lirra::setKeepWarmForTesting(std::chrono::milliseconds(10000));
    const auto o = options();
    auto ff = std::make_unique<FirstFrame>();
    LirraDeviceHandle* h = lirra_open(kId, &o, &FirstFrame::onFrame, ff.get());
    bool ok = h != nullptr && ff->wait();
    Footprint before{};
    for (int i = 0; ok && i < soakToggles; ++i) {
        if (i == 20) before = footprint();  // after the first toggles have set everything up
        lirra_close(h);
        ff = std::make_unique<FirstFrame>();
        h = lirra_open(kId, &o, &FirstFrame::onFrame, ff.get());
        ok = h != nullptr && ff->wait();
    }
    const Footprint after = footprint();
    lirra::setKeepWarmForTesting(std::chrono::milliseconds(0));
    lirra_close(h);
    lirra::closeAllWarm();
    if (!ok) {
        std::fprintf(stderr, "warm toggle failed: %s\n", lirra_last_error());
        return false;
    }
    char name[96];
    std::snprintf(name, sizeof name, "%d warm toggles: threads after 20 / at the end", soakToggles);
    pairRow(name, before.threads, after.threads);
    std::snprintf(name, sizeof name, "%d warm toggles: descriptors after 20 / at the end", soakToggles);
    pairRow(name, before.descriptors, after.descriptors);
    std::snprintf(name, sizeof name, "%d warm toggles: resident KiB after 20 / at the end", soakToggles);
    pairRow(name, before.rssKiB, after.rssKiB);
    return true;
}

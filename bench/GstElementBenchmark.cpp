// LirraGstBenchmark: what lirrasrc costs per frame, next to the least a host
// does with a frame, in the same run on the same simulated camera.
//
//   baseline  a host's frame callback that copies the frame into a buffer
//             of its own: the CPU of the library's frame thread per frame;
//   lirrasrc  `lirrasrc ! video/x-raw,... ! fakesink`: the CPU of the
//             library's frame thread (the copy into a pool buffer, the
//             stamping) and of the source's streaming thread per frame.
// Both at 1920x1080 and 3840x2160, 30 fps, and the frames lirrasrc lost
// (gaps in its frame numbers) while the camera streamed. --quick runs each
// measurement for 3 s instead of 10 s.
#include "LirraBridge.h"
#include "ProcessProbes.hpp"

#include <lirra/sim/Simulator.hpp>

#include <gst/gst.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The same id goes into the simulator's scenario, lirra_open, the lirrasrc camera property and
// framesProduced, so all of them refer to one simulated camera.
constexpr const char* kCamera = "BENCHGST1";

// ispN / ispD is the scale asked of the library: 1/2 for 1920x1080, 1/1 for 3840x2160. Equal
// values make baseline set skip_isp_scale.
struct Size {
    int width, height, ispN, ispD;
};

// The sum is CPU seconds since each thread began, so one value means little by itself. Callers
// take it twice over the same probe list and subtract.
double cpuOf(const std::vector<ThreadProbe>& threads) {
    double total = 0;
    for (const auto& t : threads) total += t.cpu();
    return total;
}

// The frame thread of the one open session.
std::vector<ThreadProbe> frameThread() {
    return threadsNamed("lirra-frames");
}

// The callback fills this on the library's thread while the main thread polls frames, hence the
// atomic. The buffer gets its size before the session opens and keeps it.
struct Copier {
    std::vector<std::uint8_t> buffer;
    std::atomic<long long> frames{0};
};

void copyFrame(const std::uint8_t* y, std::int32_t, const std::uint8_t* uv, std::int32_t, std::int32_t width,
               std::int32_t height, std::int64_t, void* user, double) {
    auto* c = static_cast<Copier*>(user);
    const std::size_t luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // A frame too large for the buffer is neither copied nor counted. At 1920x1080 luma is 2073600
    // bytes, and with the half-size chroma the buffer must hold 3110400.
    if (c->buffer.size() < luma * 3 / 2) return;
    std::memcpy(c->buffer.data(), y, luma);
    std::memcpy(c->buffer.data() + luma, uv, luma / 2);
    c->frames.fetch_add(1);
}

template <typename Count>
bool waitFor(Count count, long long atLeast) {
    // Polls every 10 ms for at most 2000 rounds, so it gives up after roughly 20 s.
    for (int i = 0; i < 2000 && count() < atLeast; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count() >= atLeast;
}

// CPU per frame of a plain copy, in microseconds.
double baseline(const Size& size, double seconds) {
    lirra_open_options options{};
    options.fps = 30;
    options.isp_scale_numerator = size.ispN;
    options.isp_scale_denominator = size.ispD;
    options.skip_isp_scale = size.ispN == size.ispD;
    Copier copier;
    copier.buffer.resize(static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) * 3 / 2);
    // The copier is passed by address, so it must stay in place until lirra_close.
    LirraDeviceHandle* h = lirra_open(kCamera, &options, &copyFrame, &copier);
    if (h == nullptr) {
        std::fprintf(stderr, "cannot open: %s\n", lirra_last_error());
        return -1;
    }
    // Thirty frames are about one second of streaming, which keeps the cost of opening out of the
    // window.
    waitFor([&] { return copier.frames.load(); }, 30);
    const auto threads = frameThread();
    const double cpu0 = cpuOf(threads);
    const long long frames0 = copier.frames.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = cpuOf(threads) - cpu0;
    const long long frames = copier.frames.load() - frames0;
    // Closing comes after the end readings, while the frame thread's clock can still be read, and
    // before copier goes out of scope.
    lirra_close(h);
    // For example, 0.27 s of CPU over 300 frames gives 900 us. Without frames there is nothing to
    // divide by, and -1 tells main the run failed.
    return frames > 0 ? cpu / static_cast<double>(frames) * 1e6 : -1;
}

// Filled by the pad probe and read by the main thread while buffers flow. Both totals run from the
// first buffer, so element subtracts their values at the window's start.
struct Counted {
    std::atomic<long long> buffers{0};
    std::atomic<long long> lost{0};
    guint64 lastOffset = 0;  // streaming thread only
};

GstPadProbeReturn countBuffer(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto* c = static_cast<Counted*>(user);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    const guint64 offset = GST_BUFFER_OFFSET(b);
    // The first buffer has no predecessor to compare with. After that, offset 41 followed by 44
    // adds 2 lost frames, while a repeated or smaller offset adds none.
    if (c->buffers.load() > 0 && offset > c->lastOffset + 1)
        c->lost.fetch_add(static_cast<long long>(offset - c->lastOffset - 1));
    c->lastOffset = offset;
    c->buffers.fetch_add(1);
    return GST_PAD_PROBE_OK;
}

// The defaults describe a failed run: element returns them unchanged when the pipeline cannot be
// built or does not stream, and main rejects the -1.
struct ElementRun {
    double cpuPerFrameUs = -1;
    long long buffers = 0;
    long long lost = 0;
    long long produced = 0;
};

ElementRun element(const Size& size, double seconds) {
    ElementRun run;
    // The caps filter makes lirrasrc negotiate exactly this size and rate. With sync=false the
    // sink takes buffers as they come instead of waiting for their timestamps.
    const std::string description =
        std::string("lirrasrc camera=") + kCamera + " ! video/x-raw,width=" + std::to_string(size.width) +
        ",height=" + std::to_string(size.height) + ",framerate=30/1 ! fakesink name=sink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr) {
        std::fprintf(stderr, "pipeline: %s\n", error != nullptr ? error->message : "?");
        return run;
    }
    Counted counted;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &countBuffer, &counted, nullptr);
    // These references are only for installing the probe; the pipeline keeps the sink and its pad
    // alive.
    gst_object_unref(pad);
    gst_object_unref(sink);
    // A state change that has not failed may still be under way, so 30 buffers at the sink are the
    // proof of streaming. An outright failure skips the wait.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
        !waitFor([&] { return counted.buffers.load(); }, 30)) {
        std::fprintf(stderr, "lirrasrc did not stream\n");
    } else {
        std::vector<ThreadProbe> threads = frameThread();
        for (const auto& t : threadsNamed("lirrasrc0:src")) threads.push_back(t);
        const double cpu0 = cpuOf(threads);
        const long long buffers0 = counted.buffers.load();
        const long long lost0 = counted.lost.load();
        const long long produced0 = lirra::sim::framesProduced(kCamera);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu = cpuOf(threads) - cpu0;
        run.buffers = counted.buffers.load() - buffers0;
        run.lost = counted.lost.load() - lost0;
        run.produced = lirra::sim::framesProduced(kCamera) - produced0;
        if (run.buffers > 0) run.cpuPerFrameUs = cpu / static_cast<double>(run.buffers) * 1e6;
    }
    // Going to NULL stops the streaming thread, so the probe no longer touches counted when this
    // function returns.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const double seconds = quick ? 3.0 : 10.0;
    // The process id gives each run a plugin registry of its own, apart from the user's cache.
    // Both variables must be set before gst_init, which reads them.
    const std::string registry = "/tmp/lirra-gst-bench-" + std::to_string(getpid()) + ".bin";
    setenv("GST_PLUGIN_PATH_1_0", LIRRA_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY_1_0", registry.c_str(), 1);
    gst_init(nullptr, nullptr);
    lirra::sim::loadScenario(
        std::string(R"({"timeScale":0.01,"cameras":[{"mxid":")") + kCamera +
        R"(","name":"1.1","state":"unbooted","sensor":"IMX378","usbSpeed":"super","latencyMs":5}]})");

    std::printf("lirrasrc into fakesink against a plain copy of each frame, %.0f s each, %u cores\n", seconds,
                usableCpus());
    const Size sizes[] = {{1920, 1080, 1, 2}, {3840, 2160, 1, 1}};
    int status = 0;
    for (const Size& size : sizes) {
        // The two runs take turns on the one camera: baseline closes its session before element
        // starts the pipeline.
        const double plain = baseline(size, seconds);
        const ElementRun run = element(size, seconds);
        // A failed measurement drops this size's rows and makes the exit status 1, but the next
        // size still runs. Missing the printed ratio goal does not change the status.
        if (plain <= 0 || run.cpuPerFrameUs <= 0) {
            status = 1;
            continue;
        }
        std::printf("lirrasrc cpu/frame %dx%d@30 %.0f us, plain copy %.0f us, ratio %.2f (goal <= 1.3)\n", size.width,
                    size.height, run.cpuPerFrameUs, plain, run.cpuPerFrameUs / plain);
        std::printf("lirrasrc frames %dx%d@30 %lld delivered, %lld lost, %lld captured\n", size.width, size.height,
                    run.buffers, run.lost, run.produced);
    }
    unlink(registry.c_str());
    gst_deinit();
    return status;
}

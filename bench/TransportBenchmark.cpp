// What the MJPEG transport costs and gives, on the simulated camera bus:
// the host's decode per frame next to a plain copy of the decoded frame in
// the same run, the bytes a frame takes on the link for each transport, and
// through the library the frames reaching the host and each frame's delay
// beyond the sensor latency on a high-speed link (MJPEG, raw NV12) and on
// SuperSpeed (raw). Run by hand (README, "On a USB 2 cable"); never a test.
#include "JpegFrameDecoder.hpp"
#include "LirraBridge.h"
#include "Rows.hpp"
#include "Transport.hpp"

#include <lirra/camera/JpegEncoder.hpp>
#include <lirra/camera/Renderer.hpp>
#include <lirra/sim/Simulator.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The camera unit's picture at width x height, as the camera encodes it.
struct EncodedFrame {
    std::vector<std::uint8_t> nv12;
    std::vector<std::uint8_t> jpeg;
};

EncodedFrame encodedFrame(int width, int height) {
    lirra::camera::FrameRenderer renderer;
    lirra::camera::PictureSettings s;
    s.width = width;
    s.height = height;
    EncodedFrame f;
    lirra::camera::Canvas canvas;
    renderer.render(s, 42, f.nv12, canvas);
    lirra::camera::JpegEncoder encoder;
    encoder.encode(f.nv12.data(), width, height, 95, f.jpeg);
    return f;
}

void decodeRows(int width, int height) {
    const EncodedFrame f = encodedFrame(width, height);
    lirra::JpegFrameDecoder decoder;
    std::vector<std::uint8_t> copy(f.nv12.size());
    std::vector<double> decodeMs, copyMs;
    for (int i = 0; i < 200; ++i) {
        double t = threadCpuSeconds();
        decoder.decode(f.jpeg.data(), f.jpeg.size(), width, height);
        decodeMs.push_back((threadCpuSeconds() - t) * 1e3);
        t = threadCpuSeconds();
        std::memcpy(copy.data(), decoder.nv12(), copy.size());
        copyMs.push_back((threadCpuSeconds() - t) * 1e3);
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    row("decode CPU per frame, " + size, "ms", median(decodeMs), median(copyMs));
    row("bytes per frame on the link, raw NV12, " + size, "KB", static_cast<double>(f.nv12.size()) / 1e3);
    row("bytes per frame on the link, MJPEG q95, " + size, "KB", static_cast<double>(f.jpeg.size()) / 1e3);
}

struct Arrivals {
    std::mutex mutex;
    std::vector<double> delayMs;  // beyond the scenario's latency
    std::vector<double> at;       // s, host clock
};

constexpr double kSensorLatencyMs = 5;

void onFrame(const std::uint8_t*, std::int32_t, const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t,
             std::int64_t timestampNs, void* user, double latencyMs) {
    auto* a = static_cast<Arrivals*>(user);
    std::lock_guard<std::mutex> lock(a->mutex);
    a->delayMs.push_back(latencyMs - kSensorLatencyMs);
    a->at.push_back(static_cast<double>(timestampNs) / 1e9);
}

void sessionRows(const char* speed, lirra::TransportSetting setting, const std::string& name) {
    lirra::setTransportSettingForTesting(setting);
    lirra::sim::loadScenario(std::string(R"({"timeScale": 0.01, "cameras": [{"mxid": "BENCH", "name": "1.1",)") +
                             R"( "state": "unbooted", "usbSpeed": ")" + speed + R"(", "latencyMs": 5}]})");
    lirra_open_options options{};
    options.isp_scale_numerator = 1;
    options.isp_scale_denominator = 2;  // 1920x1080
    options.fps = 30;
    Arrivals arrivals;
    LirraDeviceHandle* h = lirra_open("BENCH", &options, &onFrame, &arrivals);
    if (h == nullptr) {
        std::printf("%s: open failed: %s\n", name.c_str(), lirra_last_error());
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    lirra_close(h);
    std::lock_guard<std::mutex> lock(arrivals.mutex);
    // The first second is the start; the rate over the rest.
    std::vector<double> delays, times;
    for (std::size_t i = 0; i < arrivals.at.size(); ++i) {
        if (arrivals.at[i] - arrivals.at.front() < 1.0) continue;
        delays.push_back(arrivals.delayMs[i]);
        times.push_back(arrivals.at[i]);
    }
    const double rate = times.size() > 1 ? static_cast<double>(times.size() - 1) / (times.back() - times.front()) : 0;
    row("frames reaching the host, 1920x1080 at 30, " + name, "fps", rate);
    row("frame delay beyond the sensor latency, " + name, "ms", median(delays));
    lirra::sim::reset();
}

}  // namespace

int main() {
    decodeRows(1280, 720);
    decodeRows(1920, 1080);
    sessionRows("high", lirra::TransportSetting::Auto, "high speed, MJPEG");
    sessionRows("high", lirra::TransportSetting::Raw, "high speed, raw NV12");
    sessionRows("super", lirra::TransportSetting::Auto, "SuperSpeed, raw NV12");
    return 0;
}

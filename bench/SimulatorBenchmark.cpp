// Cost of the simulated camera streaming 3840x2160 NV12 at 30 fps: CPU time
// of the whole process (stream thread plus a consumer that takes every frame
// and touches one byte of it) per second of wall time.
#include <benchmark/benchmark.h>

#include <ctime>
#include <thread>

#include <depthai/depthai.hpp>
#include <lirra/sim/Simulator.hpp>

namespace {

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void BM_Stream4K30(benchmark::State& state) {
    lirra::sim::loadScenario(R"({"timeScale": 0, "cameras": [{"mxid": "BENCH", "state": "booted", "latencyMs": 35}]})");
    dai::Pipeline pipeline;
    auto cam = pipeline.create<dai::node::ColorCamera>();
    cam->setResolution(dai::ColorCameraProperties::SensorResolution::THE_4_K);
    cam->setFps(30.f);
    auto out = pipeline.create<dai::node::XLinkOut>();
    out->setStreamName("video");
    cam->video.link(out->input);
    dai::Device device(pipeline, dai::XLinkConnection::getAllConnectedDevices().at(0), dai::UsbSpeed::SUPER_PLUS);
    auto video = device.getOutputQueue("video", 1, false);

    long long frames = 0;
    unsigned sink = 0;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        // Warm-up: the first frames fill the buffer pool and the picture cache.
        const auto warm = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < warm) {
            if (auto f = video->tryGet<dai::ImgFrame>()) sink += f->getData()[0];
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const double c0 = processCpuSeconds();
        const auto w0 = std::chrono::steady_clock::now();
        const auto end = w0 + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if (auto f = video->tryGet<dai::ImgFrame>()) {
                sink += f->getData()[f->getData().size() / 2];
                ++frames;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        cpu += processCpuSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    }
    benchmark::DoNotOptimize(sink);
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
    state.counters["fps"] = frames / wall;
    device.close();
}

}  // namespace

BENCHMARK(BM_Stream4K30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();

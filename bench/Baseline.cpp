/*
 * Runs a producer and a consumer thread that share one frame slot, and derives hand-off time,
 * wake-ups and CPU from the stamps both leave in a log. A warm-up passes before recording starts.
 * The figures are read while both threads still run; only then is the stop flag set and are they
 * joined.
 */
#include "Baseline.hpp"

#include "Measuring.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Figures runBaseline(double seconds) {
    HandOffLog log;
    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<std::vector<std::uint8_t>> slot;
    std::int64_t slotKey = 0;
    bool stop = false;
    ThreadProbe consumerProbe;
    std::atomic<bool> consumerReady{false};

    std::thread consumer([&] {
        consumerProbe = ThreadProbe::self();
        consumerReady = true;
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            cv.wait(lock, [&] { return stop || slot != nullptr; });
            if (stop) return;
            // Moving the frame out leaves the slot null, so the next wait sleeps again. A frame
            // the producer replaces before this point is never received.
            auto frame = std::move(slot);
            const std::int64_t key = slotKey;
            lock.unlock();
            log.receive(key, nowNs(), threadCpuSeconds());
            volatile std::uint8_t touch = (*frame)[0];
            (void)touch;
            lock.lock();
        }
    });
    while (!consumerReady) std::this_thread::yield();

    std::thread producer([&] {
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 30));
        auto next = Clock::now();
        std::int64_t key = 0;
        while (true) {
            // Counting from the previous deadline, not from the current time, keeps the 30 Hz rate
            // from drifting.
            next += period;
            std::this_thread::sleep_until(next);
            auto frame = std::make_shared<std::vector<std::uint8_t>>(64, 1);
            ++key;
            log.enter(key * 1'000'000'000, nowNs());  // keys as far apart as capture times
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stop) return;
                slot = std::move(frame);
                slotKey = key * 1'000'000'000;
            }
            cv.notify_one();
        }
    });

    std::this_thread::sleep_for(300ms);
    ThreadWindow window{{consumerProbe}};
    // Nothing was recorded until here. A frame entered before this and received after it finds no
    // partner and gives no hand-off time.
    log.reset(true);
    window.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto [wake, cpu] = window.stop();
    Figures f;
    f.handOffUs = log.handOffsUs();
    f.cpuPerFrameUs = log.cpuPerFrameUs();
    f.wakeUpsPerSecond = wake;
    f.cpuPercent = cpu * 100;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    cv.notify_all();
    producer.join();
    consumer.join();
    return f;
}

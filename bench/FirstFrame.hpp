// The frame callback of a time-to-picture open: when the first frame reached
// the host (stamped on entry of the callback, on the session's frame pump)
// and its sensor-to-host latency, and how many frames came.
#pragma once

#include "Measuring.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

struct FirstFrame {
    std::atomic<std::int64_t> atNs{0};
    std::atomic<double> latencyMs{0};
    std::atomic<long long> frames{0};

    // A lirra_frame_callback; `user` is the FirstFrame.
    static void onFrame(const std::uint8_t*, std::int32_t, const std::uint8_t*, std::int32_t, std::int32_t,
                        std::int32_t, std::int64_t, void* user, double latencyMs) {
        const std::int64_t t = nowNs();
        auto* self = static_cast<FirstFrame*>(user);
        if (self->frames.fetch_add(1) == 0) {
            self->latencyMs.store(latencyMs);
            self->atNs.store(t);
        }
    }

    // Until `n` frames came; false after the timeout.
    bool wait(long long n = 1, std::chrono::seconds timeout = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (frames.load() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

// How the benchmark measures: clocks, percentiles, one thread's wake-ups
// and CPU seen from outside, and the stamps of a hand-off from producer to
// consumer. Linux only (thread CPU clocks, /proc).
#pragma once

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// p in 0..100, interpolated between ranks; NaN for no samples.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(rank));
    const auto hi = static_cast<std::size_t>(std::ceil(rank));
    return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

inline std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline double clockSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double threadCpuSeconds() {
    return clockSeconds(CLOCK_THREAD_CPUTIME_ID);
}

inline double median(const std::vector<double>& v) {
    return percentile(v, 50);
}

// A thread of this process seen from outside: its kernel id (for the context
// switch counters) and its CPU clock. Linux encodes a thread's CPU clock as
// ((~tid) << 3) | 6, so the id is read back from the clock that
// pthread_getcpuclockid hands out.
struct ThreadProbe {
    pid_t tid = 0;
    clockid_t clock = 0;

    static ThreadProbe of(std::thread& t) {
        ThreadProbe p;
        if (pthread_getcpuclockid(t.native_handle(), &p.clock) != 0) return p;
        p.tid = static_cast<pid_t>(~(p.clock >> 3));
        return p;
    }
    // Any thread of this process by its kernel id (from /proc/self/task).
    static ThreadProbe ofTid(pid_t tid) {
        ThreadProbe p;
        p.tid = tid;
        p.clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
        return p;
    }
    static ThreadProbe self() {
        ThreadProbe p;
        pthread_getcpuclockid(pthread_self(), &p.clock);
        p.tid = static_cast<pid_t>(gettid());
        return p;
    }

    long long wakeUps() const {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atoll(line.c_str() + 24);
        return -1;
    }
    double cpu() const { return clockSeconds(clock); }
};

// Wake-ups and CPU of a set of threads over a window.
struct ThreadWindow {
    std::vector<ThreadProbe> threads;
    long long wakeStart = 0;
    double cpuStart = 0;
    std::chrono::steady_clock::time_point wallStart{};

    void start() {
        wakeStart = 0;
        cpuStart = 0;
        for (auto& t : threads) {
            wakeStart += t.wakeUps();
            cpuStart += t.cpu();
        }
        wallStart = std::chrono::steady_clock::now();
    }
    // {wake-ups per second, CPU seconds per second}
    std::pair<double, double> stop() const {
        long long wake = 0;
        double cpu = 0;
        for (auto& t : threads) {
            wake += t.wakeUps();
            cpu += t.cpu();
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        return {static_cast<double>(wake - wakeStart) / wall, (cpu - cpuStart) / wall};
    }
};

// Hand-off stamps: the producer side and the consumer side each record
// (frame key, time); they are paired after the window, so neither side ever
// waits for the other.
struct HandOffLog {
    std::mutex mutex;
    std::map<std::int64_t, std::int64_t> entered;   // key -> ns
    std::map<std::int64_t, std::int64_t> received;  // key -> ns
    std::vector<double> cpuAtCallback;              // consumer's thread CPU, s
    bool recording = false;

    void reset(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        entered.clear();
        received.clear();
        cpuAtCallback.clear();
        recording = on;
    }
    void enter(std::int64_t key, std::int64_t t) {
        std::lock_guard<std::mutex> lock(mutex);
        if (recording) entered[key] = t;
    }
    void receive(std::int64_t key, std::int64_t t, double cpu) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!recording) return;
        received[key] = t;
        cpuAtCallback.push_back(cpu);
    }
    // Hand-off times in microseconds, pairing what this log received with
    // what `from` saw entering.
    std::vector<double> handOffsUs(HandOffLog& from) {
        std::map<std::int64_t, std::int64_t> in;
        {
            std::lock_guard<std::mutex> lock(from.mutex);
            in = from.entered;
        }
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<double> out;
        // Keys are capture times in ns; the two sides may differ by rounding.
        for (auto& [key, t1] : received) {
            auto it = in.lower_bound(key - 2000);
            if (it != in.end() && it->first <= key + 2000) out.push_back(static_cast<double>(t1 - it->second) / 1e3);
        }
        return out;
    }
    std::vector<double> handOffsUs() { return handOffsUs(*this); }
    // Mean CPU of the consumer thread per frame, microseconds.
    double cpuPerFrameUs() {
        std::lock_guard<std::mutex> lock(mutex);
        if (cpuAtCallback.size() < 2) return NAN;
        return (cpuAtCallback.back() - cpuAtCallback.front()) / static_cast<double>(cpuAtCallback.size() - 1) * 1e6;
    }
};

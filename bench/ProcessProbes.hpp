// This process seen from /proc: its threads by name (the kernel's name of a
// thread, at most 15 characters; a thread nobody named carries the
// program's), their wake-ups and CPU over a window, the process's own
// totals, and its footprint. Linux only.
#pragma once

#include "Measuring.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct ThreadSample {
    pid_t tid = 0;
    std::string name;
    long long wakeUps = 0;
    double cpu = 0;
};

// The CPUs this process may run on (its affinity mask, as `nproc` counts
// them under taskset), not the machine's.
inline unsigned usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return 1;
}

inline std::string threadName(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Every thread of the process now; a thread that ended while it was read is
// left out.
inline std::vector<ThreadSample> sampleThreads() {
    std::vector<ThreadSample> threads;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
        if (tid <= 0) continue;
        const ThreadProbe probe = ThreadProbe::ofTid(tid);
        ThreadSample t{tid, threadName(tid), probe.wakeUps(), probe.cpu()};
        if (t.wakeUps >= 0 && !t.name.empty()) threads.push_back(std::move(t));
    }
    return threads;
}

// The threads that carry `name` now.
inline std::vector<ThreadProbe> threadsNamed(const std::string& name) {
    std::vector<ThreadProbe> out;
    for (const ThreadSample& t : sampleThreads())
        if (t.name == name) out.push_back(ThreadProbe::ofTid(t.tid));
    return out;
}

// Names for the threads nobody named (they carry the program's name), by
// what started them: the unnamed threads that appeared between two looks.
// The main thread is "(main)", whatever its name.
class ThreadLabels {
public:
    // Remembers the threads there are now.
    void look() {
        seen_.clear();
        for (const ThreadSample& t : sampleThreads()) seen_.push_back(t.tid);
    }
    // The unnamed threads that appeared since the last look are `label`;
    // then looks again.
    void labelNew(const std::string& label) {
        const std::string unnamed = threadName(getpid());
        for (const ThreadSample& t : sampleThreads())
            if (t.name == unnamed && std::find(seen_.begin(), seen_.end(), t.tid) == seen_.end())
                labels_[t.tid] = label;
        look();
    }
    std::string nameOf(const ThreadSample& t) const {
        if (t.tid == getpid()) return "(main)";
        const auto it = labels_.find(t.tid);
        return it == labels_.end() ? t.name : it->second;
    }

private:
    std::vector<pid_t> seen_;
    std::map<pid_t, std::string> labels_;
};

// Wake-ups and CPU per thread name over a window, of the threads alive at
// both ends, named as `labels` names them.
struct NamedThreadWindow {
    struct Group {
        std::string name;
        int threads = 0;
        double wakeUpsPerSecond = 0;
        double cpuPerSecond = 0;  // CPU seconds per second
    };

    std::vector<ThreadSample> begin;
    std::chrono::steady_clock::time_point wallStart{};

    void start() {
        begin = sampleThreads();
        wallStart = std::chrono::steady_clock::now();
    }
    std::vector<Group> stop(const ThreadLabels& labels = ThreadLabels()) const {
        const std::vector<ThreadSample> end = sampleThreads();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        std::map<std::string, Group> groups;
        for (const ThreadSample& e : end) {
            const auto b =
                std::find_if(begin.begin(), begin.end(), [&](const ThreadSample& t) { return t.tid == e.tid; });
            if (b == begin.end()) continue;
            const std::string name = labels.nameOf(e);
            Group& g = groups[name];
            g.name = name;
            ++g.threads;
            g.wakeUpsPerSecond += static_cast<double>(e.wakeUps - b->wakeUps) / wall;
            g.cpuPerSecond += (e.cpu - b->cpu) / wall;
        }
        std::vector<Group> out;
        for (auto& [name, g] : groups) out.push_back(g);
        return out;
    }
};

// The whole process over a window: the voluntary context switches and CPU
// of all its threads, those that ended within the window included.
struct ProcessWindow {
    long long wakeStart = 0;
    double cpuStart = 0;
    std::chrono::steady_clock::time_point wallStart{};

    static long long wakeUps() {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return ru.ru_nvcsw;
    }
    void start() {
        wakeStart = wakeUps();
        cpuStart = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
        wallStart = std::chrono::steady_clock::now();
    }
    // {wake-ups per second, CPU seconds per second}
    std::pair<double, double> stop() const {
        const long long wake = wakeUps();
        const double cpu = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        return {static_cast<double>(wake - wakeStart) / wall, (cpu - cpuStart) / wall};
    }
};

// Threads, descriptors and resident memory of this process.
struct Footprint {
    long threads = 0;
    long descriptors = 0;
    long rssKiB = 0;
};

inline Footprint footprint() {
    Footprint f;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++f.threads;
    }
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++f.descriptors;
    }
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    f.rssKiB = resident * (sysconf(_SC_PAGESIZE) / 1024);
    return f;
}

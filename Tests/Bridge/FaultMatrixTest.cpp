// The fault matrix as a test: every failure row of the open sequence and of
// teardown, repeated, then the process's threads, descriptors and heap
// compared with before. Growth is a failure, except the heap of a
// connection whose close failed: the library parks it for good instead of
// destroying it, by design. Runs through the shared library under
// umockdev's preload, as the session tests do.
#include "LirraBridge.h"
#include "OpenFailureRows.hpp"
#include "SimFixture.hpp"

#include <lirra/sim/Simulator.hpp>

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes own the heap (mallinfo2 does not see it); both
// export this counter. GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define LIRRA_SANITIZER_HEAP 1
#endif

namespace {

using lirra::test::camera;
using lirra::test::nothingLeftBehind;
using lirra::test::scenario;
using lirra::test::smallFrames;
using lirra::test::waitUntil;

struct Resources {
    long threads = 0;
    long descriptors = 0;
    std::size_t heap = 0;  // bytes in use
};

std::ostream& operator<<(std::ostream& out, const Resources& r) {
    return out << r.threads << " threads, " << r.descriptors << " descriptors, " << r.heap << " heap bytes";
}

long entries(const char* directory) {
    long n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        (void)entry;
        ++n;
    }
    return n;
}

// What each descriptor refers to, for the failure message.
std::string descriptorTargets() {
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        out += entry.path().filename().string() + " -> " + (error ? "?" : target.string()) + "\n";
    }
    return out;
}

std::size_t heapInUse() {
#if defined(LIRRA_SANITIZER_HEAP)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

Resources sample() {
    Resources r;
    r.threads = entries("/proc/self/task");
    r.descriptors = entries("/proc/self/fd") - 1;  // not the one listing the directory
    r.heap = heapInUse();
    return r;
}

std::atomic<int> frames{0};
void countFrame(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t, int64_t, void*, double) {
    ++frames;
}

// One failure row of the open sequence: open, close whatever came back.
void runOpenRow(const lirra::test::RefusalRow& row) {
    lirra::sim::loadScenario(scenario({row.cameraJson}, 0.01, row.scenarioTop));
    const auto options = smallFrames();
    LirraDeviceHandle* h = lirra_open(row.openId.c_str(), &options, &countFrame, nullptr);
    EXPECT_EQ(h != nullptr, row.opens) << row.what << ": " << lirra_last_error();
    lirra_close(h);
}

// Opens a streaming session on one camera with the given faults; null when
// the open failed (a camera that is lost early may be lost during the open).
LirraDeviceHandle* openWithFaults(const std::string& faults, bool mayFail = false) {
    lirra::sim::loadScenario(scenario({camera("FM1", "unbooted", faults.empty() ? "" : "\"faults\":" + faults)}));
    const auto options = smallFrames(42);
    frames = 0;
    LirraDeviceHandle* h = lirra_open("FM1", &options, &countFrame, nullptr);
    if (!mayFail) {
        EXPECT_NE(h, nullptr) << lirra_last_error();
    }
    return h;
}

// Changes a setting until the control worker has tried to send it.
void sendUntilFailure(LirraDeviceHandle* h) {
    lirra_controls c{};
    EXPECT_TRUE(waitUntil([&] {
        ++c.brightness;
        lirra_set_controls(h, &c);
        lirra_set_exposure_region(h, 0.1f, 0.1f, 0.2f, 0.2f);
        return std::string(lirra_last_error()).find("Communication exception") != std::string::npos;
    }));
}

struct TeardownRow {
    const char* what;
    std::function<void()> run;
};

// Teardown rows whose connection is closed normally.
const std::vector<TeardownRow>& teardownRows() {
    static const std::vector<TeardownRow> rows = {
        {"camera lost while streaming",
         [] {
             LirraDeviceHandle* h = openWithFaults(R"({"lostAfterFrames":10})", true);
             if (h == nullptr) return;
             EXPECT_TRUE(waitUntil([] { return frames >= 1; }));
             sendUntilFailure(h);
             lirra_close(h);
         }},
        {"sends fail",
         [] {
             LirraDeviceHandle* h = openWithFaults(R"({"sendFailsAfter":1})");
             if (h == nullptr) return;
             sendUntilFailure(h);
             lirra_trigger_autofocus(h);
             lirra_close(h);
         }},
        {"closed while frames flow",
         [] {
             LirraDeviceHandle* h = openWithFaults("");
             if (h == nullptr) return;
             EXPECT_TRUE(waitUntil([] { return frames >= 2; }));
             lirra_close(h);
         }},
        {"enumeration fails",
         [] {
             lirra::sim::loadScenario(scenario({camera("FM1", "camera-mode")}));
             lirra::sim::failEnumerations(-1, "Couldn't retrieve all connected devices");
             const auto options = smallFrames();
             lirra_device_entry entries[4];
             EXPECT_EQ(lirra_list_devices(entries, 4), 0);
             lirra_close(lirra_open("FM1", &options, &countFrame, nullptr));
             lirra::sim::failEnumerations(0, "");
         }},
    };
    return rows;
}

// The documented exception: the close throws and the connection is parked.
void runAbandonedClose(const char* closeFails, const std::string& expected) {
    LirraDeviceHandle* h = openWithFaults("");
    if (h == nullptr) return;
    lirra::sim::setFaults("FM1", std::string(R"({"closeFails":)") + closeFails + "}");
    lirra_close(h);
    // Recorded when the close, on a thread of the library, fails.
    EXPECT_TRUE(waitUntil([&] { return lirra_last_error() == expected; })) << lirra_last_error();
}

// `warmUp`: the round that brings up lazily started housekeeping leaves out
// the rows that only wait out one of the library's bounds (20 s, 10 s,
// 25 s); they start nothing the other walks do not, and the measured rounds
// run every row.
void runEveryRow(bool warmUp = false) {
    for (const auto& row : lirra::test::openFailureRows()) {
        if (warmUp && row.waitsOutABound) continue;
        SCOPED_TRACE(row.what);
        runOpenRow(row);
    }
    for (const auto& row : teardownRows()) {
        SCOPED_TRACE(row.what);
        row.run();
    }
    EXPECT_TRUE(nothingLeftBehind());
}

// Waits (bounded) for the counts to come back to `before`; threads of the
// failed calls end asynchronously only in the simulator, never in the
// library, but the wait costs nothing when they are already gone.
Resources settledAgainst(const Resources& before) {
    Resources now = sample();
    waitUntil([&] {
        now = sample();
        return now.threads <= before.threads && now.descriptors <= before.descriptors;
    });
    return now;
}

// Three of the open rows wait out the library's bounds (20 s, 10 s and 25 s,
// not scaled by the simulator), so a measured round takes about a minute:
// a warm-up round without them brings up lazily started housekeeping, two
// more are measured.
constexpr int kRounds = 2;
// Allocator bookkeeping and the error text's capacity move a little from
// round to round, more on a busy machine (where 64 KiB was once passed by
// 688 bytes); a leaked session or connection holds at least one of its
// 480x270 frames (194 KB) and goes past this in every row and round.
constexpr std::size_t kHeapSlack = 128 * 1024;

TEST(FaultMatrix, RepeatedFailuresLeaveNoThreadDescriptorOrMemoryBehind) {
    runEveryRow(true);  // lazily started housekeeping comes up here
    const Resources before = sample();
    const std::string descriptorsBefore = descriptorTargets();
    for (int round = 0; round < kRounds; ++round) runEveryRow();
    const Resources after = settledAgainst(before);
    EXPECT_LE(after.threads, before.threads) << "before: " << before << "; after: " << after;
    EXPECT_LE(after.descriptors, before.descriptors) << "before: " << before << "; after: " << after << "\nbefore:\n"
                                                     << descriptorsBefore << "after:\n"
                                                     << descriptorTargets();
    EXPECT_LE(after.heap, before.heap + kHeapSlack) << "before: " << before << "; after: " << after;
}

// A connection whose close failed is parked, never closed: its camera stays
// connected, and with it whatever the camera holds (on the emulated USB bus
// its device and node stay, with their descriptors). Only the library's own
// threads are compared here.
TEST(FaultMatrix, FailingClosesLeaveNoSessionThreadBehind) {
    runAbandonedClose("\"X_LINK_ERROR on close\"", "close failed: X_LINK_ERROR on close");
    runAbandonedClose("true", "close failed");
    const Resources before = sample();
    for (int round = 0; round < 2 * kRounds; ++round) {
        runAbandonedClose("\"X_LINK_ERROR on close\"", "close failed: X_LINK_ERROR on close");
        runAbandonedClose("true", "close failed");
    }
    EXPECT_TRUE(waitUntil([] { return lirra::sim::liveCounts().threads == 0; }));
    const Resources after = settledAgainst(Resources{before.threads, 1 << 20, 0});
    EXPECT_LE(after.threads, before.threads) << "before: " << before << "; after: " << after;
}

}  // namespace

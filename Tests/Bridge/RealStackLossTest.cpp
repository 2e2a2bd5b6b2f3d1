// A process that opens and loses a camera again and again, through the real
// depthai-core on the emulated USB cameras: once each close has run,
// nothing of the lost sessions' links is left (threads, descriptors), so
// the process holds after the last loss what it held after the first. The
// count of rounds comes from LIRRA_LOSS_ROUNDS (100 unless set).
#include "LirraBridge.h"
#include "RealStackSupport.hpp"
#include "SessionSupport.hpp"

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace lirra::test::real;
using lirra::test::BootLogCollector;
using lirra::test::waitUntil;

int entries(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

int threads() {
    return entries("/proc/self/task");
}

int descriptors() {
    return entries("/proc/self/fd") - 1;  // less the one reading the folder
}

TEST(RealStackLosses, ALostLinkLeavesNothingBehind) {
    const char* env = std::getenv("LIRRA_LOSS_ROUNDS");
    const int rounds = env != nullptr ? std::atoi(env) : 100;
    EmulatedScenario bus(oneCamera("unbooted", R"("faults":{"lostAfterFrames":2})"));
    BootLogCollector log;
    const auto options = quarterFrames();
    int baseThreads = 0;
    int baseDescriptors = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(round);
        LirraDeviceHandle* h = lirra_open(kMxId, &options, nullptr, nullptr);
        ASSERT_NE(h, nullptr) << lirra_last_error();
        ASSERT_TRUE(
            waitUntil([&] { return log.countStartingWith("camera lost: ") == static_cast<std::size_t>(round); }));
        lirra_close(h);
        if (round != 1 && round != rounds) continue;
        // The device close runs on a thread of the library; once it has
        // ended, what is left is the process's for good.
        ASSERT_TRUE(waitUntil([] { return !threadNamed("lirra-close"); }, std::chrono::seconds(30)));
        if (round == 1) {
            baseThreads = threads();
            baseDescriptors = descriptors();
            continue;
        }
        // A link's own threads end within the device close's bound.
        EXPECT_TRUE(waitUntil([&] { return threads() <= baseThreads && descriptors() <= baseDescriptors; },
                              std::chrono::seconds(10)))
            << "threads " << threads() << " (after the first loss " << baseThreads << "), descriptors " << descriptors()
            << " (" << baseDescriptors << ")";
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d losses in %.0f s: threads %d after the first, %d after the last; descriptors %d, %d\n", rounds, s,
                baseThreads, threads(), baseDescriptors, descriptors());
    RecordProperty("threads_after_first", baseThreads);
    RecordProperty("threads_after_last", threads());
    RecordProperty("descriptors_after_first", baseDescriptors);
    RecordProperty("descriptors_after_last", descriptors());
}

}  // namespace

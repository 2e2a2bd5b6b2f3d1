// Last-error text and boot log: stamps, cuts, sink switching and the
// per-thread copy handed out by lirra_last_error.
#include "BridgeState.hpp"
#include "LirraBridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The reading fakeClock returns, in nanoseconds. It is atomic because the many-threads test makes
// four threads log, and so read the clock, at once.
std::atomic<std::int64_t> gFakeNowNs{0};
// Counts clock readings, so a test can show that a line dropped for want of a sink never got as
// far as its stamp.
std::atomic<int> gClockReads{0};
std::int64_t fakeClock() {
    ++gClockReads;
    return gFakeNowNs.load();
}

// The logger takes a plain function and a user pointer: collect is static to fit, and gets its
// Sink back from that pointer. It copies each line, so the tests can read it after the callback
// has returned.
struct Sink {
    std::vector<std::string> lines;
    static void collect(const char* line, void* user) { static_cast<Sink*>(user)->lines.emplace_back(line); }
};

class BootLog : public ::testing::Test {
protected:
    // The order matters: the fake clock goes in before the base is reset, so the base is the fake
    // 0 and not real time. The reading count is cleared last, so nothing done here is counted.
    void SetUp() override {
        lirra::setBootLogClockForTesting(&fakeClock);
        gFakeNowNs = 0;
        lirra::resetBootLogTimeBase();
        lirra_set_boot_logger(&Sink::collect, &sink);
        gClockReads = 0;
    }
    void TearDown() override {
        // The sink is detached while the fixture still exists, because the logger holds a bare
        // pointer to this member.
        lirra_set_boot_logger(nullptr, nullptr);
        lirra::setBootLogClockForTesting(nullptr);
    }
    Sink sink;
};

TEST_F(BootLog, StampsAreSecondsWithTwoDecimalsRightAlignedInFiveCharacters) {
    struct Case {
        std::int64_t sinceBaseNs;
        const char* expected;
    };
    // The number is padded to five characters, as in " 2.50". 100.25 needs six and widens the
    // stamp instead of losing a digit.
    const Case cases[] = {
        {2'500'000'000, "[ 2.50s] hello"},
        {12'250'000'000, "[12.25s] hello"},
        {100'250'000'000, "[100.25s] hello"},
        {0, "[ 0.00s] hello"},
    };
    for (const auto& c : cases) {
        // The base is taken at a reading of 1 s so the stamp is relative.
        gFakeNowNs = 1'000'000'000;
        lirra::resetBootLogTimeBase();
        // For the second case the base is 1 s and the reading 13.25 s, which gives the stamp
        // 12.25.
        gFakeNowNs = 1'000'000'000 + c.sinceBaseNs;
        lirra::bootLog("hello");
    }
    ASSERT_EQ(sink.lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(sink.lines[i], cases[i].expected);
}

TEST_F(BootLog, LongLinesAreCutAt511Bytes) {
    gFakeNowNs = 2'500'000'000;
    lirra::bootLog(std::string(600, 'x'));
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].size(), 511u);
    // The limit covers the stamp too: "[ 2.50s] " takes 9 bytes, so 502 of the 600 x's remain.
    EXPECT_EQ(sink.lines[0], "[ 2.50s] " + std::string(511 - 9, 'x'));
}

TEST_F(BootLog, WithoutSinkNothingIsFormattedAndTheClockIsNotRead) {
    lirra_set_boot_logger(nullptr, nullptr);
    gClockReads = 0;
    lirra::bootLog("dropped");
    EXPECT_EQ(gClockReads.load(), 0);
    EXPECT_TRUE(sink.lines.empty());

    // Switching back on keeps the old time base.
    gFakeNowNs = 3'000'000'000;
    lirra_set_boot_logger(&Sink::collect, &sink);
    lirra::bootLog("back");
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], "[ 3.00s] back");
}

TEST_F(BootLog, ReplacedSinkNeverReceivesLaterLines) {
    Sink other;
    lirra::bootLog("one");
    lirra_set_boot_logger(&Sink::collect, &other);
    lirra::bootLog("two");
    ASSERT_EQ(sink.lines.size(), 1u);
    ASSERT_EQ(other.lines.size(), 1u);
    EXPECT_NE(other.lines[0].find("two"), std::string::npos);
}

TEST_F(BootLog, LinesFromManyThreadsArriveWholeAndOneAtATime) {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // The lines vector has no lock of its own; it relies on the logger calling the sink from one
    // thread at a time.
    struct Ctx {
        std::atomic<int>* inside;
        std::atomic<bool>* overlapped;
        std::vector<std::string> lines;
    } ctx{&inside, &overlapped, {}};
    lirra_set_boot_logger(
        [](const char* line, void* user) {
            auto* c = static_cast<Ctx*>(user);
            // fetch_add returns the earlier value, so anything but 0 means another thread is still
            // inside the callback.
            if (c->inside->fetch_add(1) != 0) *c->overlapped = true;
            c->lines.emplace_back(line);
            c->inside->fetch_sub(1);
        },
        &ctx);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) lirra::bootLog("thread " + std::to_string(t));
        });
    for (auto& th : threads) th.join();
    EXPECT_FALSE(overlapped.load());
    // Four threads with 200 lines each: none may be lost.
    EXPECT_EQ(ctx.lines.size(), 800u);
}

// Does without the BootLog fixture, whose SetUp resets the time base. With the base still 0, a
// reading of 7.5 s is stamped 7.50.
TEST(BootLogTimeBase, BeforeTheFirstResetStampsCountFromZero) {
    // Fresh process state: no reset has happened yet in this test binary's
    // process when this case runs alone (each case runs in its own process).
    gFakeNowNs = 7'500'000'000;
    lirra::setBootLogClockForTesting(&fakeClock);
    Sink sink;
    lirra_set_boot_logger(&Sink::collect, &sink);
    lirra::bootLog("early");
    lirra_set_boot_logger(nullptr, nullptr);
    lirra::setBootLogClockForTesting(nullptr);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], "[ 7.50s] early");
}

// Holds only while nothing in the process has called setError before.
TEST(LastError, EmptyBeforeAnyFailureAndNeverNull) {
    const char* text = lirra_last_error();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
}

TEST(LastError, KeepsTheLastFailureAcrossSuccessfulCalls) {
    lirra::setError("first");
    lirra::setError("second");
    lirra_set_boot_logger(nullptr, nullptr);  // a call that succeeds
    EXPECT_STREQ(lirra_last_error(), "second");
}

TEST(LastError, PointerStaysValidWhileOtherThreadsRecordFailures) {
    lirra::setError("the failure I am reading");
    const char* mine = lirra_last_error();
    std::thread writer([] {
        // The texts run from 100 to 149 characters with changing letters, so the shared text keeps
        // changing in both length and content.
        for (int i = 0; i < 2000; ++i) lirra::setError(std::string(100 + i % 50, 'a' + i % 26));
    });
    // Reading while the other thread replaces the shared text: the copy
    // belongs to this thread and is neither changed nor freed underneath.
    for (int i = 0; i < 2000; ++i) ASSERT_STREQ(mine, "the failure I am reading");
    writer.join();
    // Checked before the next lirra_last_error call, which gives this thread the newer text.
    EXPECT_STREQ(mine, "the failure I am reading");
    // The writer's last text has 149 characters (i = 1999), so a failure recorded on another
    // thread is visible here once asked for.
    EXPECT_EQ(std::string(lirra_last_error()).size() >= 100, true);
}

}  // namespace

// Parts of 'lirra view' in process: the frame hub's one-encode-per-frame
// rule and the connection budget. (The control panel is tested with the
// control table, the region mapping with the tool's parts.)
#include "ConnectionBudget.hpp"
#include "FrameHub.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

namespace {

namespace view = lirra::tool::view;

// A 64 x 32 NV12 frame of one grey level.
struct Frame {
    std::vector<std::uint8_t> data;
    explicit Frame(std::uint8_t level) : data(64 * 32 * 3 / 2, 128) { std::memset(data.data(), level, 64 * 32); }
    void feed(view::FrameHub& hub) const { hub.onFrame(data.data(), 64, data.data() + 64 * 32, 64, 64, 32); }
};

TEST(ViewFrames, NothingIsEncodedWhileNobodyWatches) {
    view::FrameHub hub;
    hub.start();
    for (int i = 0; i < 5; ++i) Frame(100).feed(hub);
    EXPECT_EQ(hub.stats().framesSeen, 5);
    EXPECT_EQ(hub.next(0, std::chrono::milliseconds(50)), nullptr);
    EXPECT_EQ(hub.stats().framesEncoded, 0);
    hub.shutdown();
}

TEST(ViewFrames, OneEncodePerFrameHoweverManyWatch) {
    view::FrameHub hub;
    hub.start();
    auto a = hub.watch(), b = hub.watch(), c = hub.watch();
    EXPECT_EQ(hub.stats().viewers, 3);
    Frame(200).feed(hub);
    std::shared_ptr<const view::JpegFrame> got[3];
    for (auto& g : got) g = hub.next(0, std::chrono::seconds(10));
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[1], got[2]);
    EXPECT_EQ(hub.stats().framesEncoded, 1);

    // A real JPEG of the frame's size.
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(got[0]->bytes.data()),
                                  static_cast<unsigned long>(got[0]->bytes.size()), &w, &h, &sub, &space),
              0);
    tjDestroy(tj);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 32);
    EXPECT_NEAR(hub.stats().meanLuma, 200, 0.5);

    // A viewer that stops asking holds nobody up: the next frame is there
    // for the others, and the one who comes back gets the newest only.
    Frame(50).feed(hub);
    auto second = hub.next(got[0]->sequence, std::chrono::seconds(10));
    ASSERT_NE(second, nullptr);
    Frame(60).feed(hub);
    std::shared_ptr<const view::JpegFrame> newest;
    for (int i = 0; i < 1000 && !(newest && newest->sequence > second->sequence); ++i)
        newest = hub.next(second->sequence, std::chrono::milliseconds(10));
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(hub.next(0, std::chrono::milliseconds(0))->sequence, newest->sequence);
    EXPECT_LE(hub.stats().framesEncoded, hub.stats().framesSeen);

    a.reset();
    b.reset();
    c.reset();
    EXPECT_EQ(hub.stats().viewers, 0);
    hub.shutdown();
    EXPECT_EQ(hub.next(0, std::chrono::seconds(10)), nullptr);  // shut down: no waiting
}

TEST(ViewFrames, SnapshotTakesTheNextFrameEvenWithoutViewers) {
    view::FrameHub hub;
    hub.start();
    std::atomic<bool> done{false};
    std::thread pump([&] {
        for (int i = 0; i < 2000 && !done.load(); ++i) {
            Frame(90).feed(hub);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    lirra::tool::Nv12Frame out;
    EXPECT_TRUE(hub.snapshot(out, std::chrono::seconds(10)));
    EXPECT_EQ(out.width, 64);
    EXPECT_EQ(out.data[0], 90);
    done.store(true);
    pump.join();
    EXPECT_EQ(hub.stats().framesEncoded, 0);
    hub.shutdown();
}

// Unproven connections push out their own oldest; proving moves a
// connection out of their reach; the proven ones have their own limit.
TEST(ViewConnectionBudget, TheOldestUnprovenMakesRoomAndProvenOnesAreKept) {
    view::ConnectionBudget budget(2, 3);
    const int c[8] = {};  // stand-ins for connections: only their addresses count
    EXPECT_EQ(budget.admit(&c[0]), nullptr);
    EXPECT_EQ(budget.admit(&c[1]), nullptr);
    EXPECT_EQ(budget.admit(&c[2]), nullptr);
    EXPECT_TRUE(budget.prove(&c[1]));  // the owner's, out of the unproven ones
    EXPECT_EQ(budget.unproven(), 2u);
    EXPECT_EQ(budget.admit(&c[3]), nullptr);
    EXPECT_EQ(budget.admit(&c[4]), &c[0]);  // full: the oldest goes
    EXPECT_EQ(budget.admit(&c[5]), &c[2]);
    budget.release(&c[0]);  // already out: nothing happens
    EXPECT_EQ(budget.unproven(), 3u);
    EXPECT_TRUE(budget.prove(&c[3]));
    EXPECT_FALSE(budget.prove(&c[4]));  // the proven ones are at their limit
    EXPECT_FALSE(budget.isProven(&c[4]));
    EXPECT_EQ(budget.proven(), 2u);
    budget.handOver(&c[1], &c[6]);  // a page's socket takes its place
    EXPECT_TRUE(budget.isProven(&c[6]));
    EXPECT_FALSE(budget.isProven(&c[1]));
    budget.release(&c[6]);
    EXPECT_TRUE(budget.prove(&c[4]));
    EXPECT_EQ(budget.evictOldest(), &c[5]);
    EXPECT_EQ(budget.evictOldest(), nullptr);
    EXPECT_EQ(budget.unproven(), 0u);
}

TEST(ViewConnectionBudget, LimitsFollowTheDescriptorsLeftFree) {
    const struct {
        std::size_t descriptors, inUse;
    } cases[] = {{64, 10}, {256, 10}, {256, 150}, {1024, 40}, {4096, 40}, {20000, 150}, {1u << 20, 150}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.descriptors) + " descriptors, " + std::to_string(c.inUse) + " in use");
        const view::ConnectionLimits limits = view::connectionLimitsFor(c.descriptors, c.inUse);
        EXPECT_GE(limits.unproven, 8u);
        EXPECT_LE(limits.unproven, 64u);
        EXPECT_GE(limits.proven, 8u);
        EXPECT_LE(limits.proven, 4096u);
        // Room is left for what the session may still open, wherever
        // there is room for more than the least.
        if (c.descriptors >= c.inUse + 32 + c.descriptors / 16 + 16) {
            EXPECT_LE(c.inUse + limits.proven + limits.unproven + 32 + c.descriptors / 16, c.descriptors);
        }
    }
    EXPECT_LT(view::connectionLimitsFor(256, 150).proven, view::connectionLimitsFor(256, 10).proven);
    EXPECT_EQ(view::connectionLimitsFor(1024, 40).unproven, 64u);
    EXPECT_EQ(view::connectionLimitsFor(1u << 20, 150).proven, 4096u);
    EXPECT_GT(view::descriptorsInUse(), 2u);  // at least the standard streams
}

// Percentiles read from the delivery buckets: the upper end of the bucket
// that reaches the share.
TEST(ViewFrames, DeliveryPercentilesComeFromTheBuckets) {
    const auto& ends = view::deliveryBucketEnds();
    ASSERT_GT(ends.size(), 40u);
    EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end()));
    EXPECT_EQ(ends[0], 0.5);
    const auto at = [&](double ms) {
        return static_cast<std::size_t>(std::find(ends.begin(), ends.end(), ms) - ends.begin());
    };
    std::vector<long long> counts(ends.size(), 0);
    EXPECT_EQ(view::deliveryPercentileMs(counts, 0.99), 0.0);  // none counted
    counts[at(2.0)] = 98;
    counts[at(40.0)] = 1;
    counts[at(300.0)] = 1;
    const struct { double share, ms; } cases[] = {{0.5, 2.0}, {0.98, 2.0}, {0.99, 40.0}, {0.995, 300.0}, {1.0, 300.0}};
    for (const auto& c : cases) EXPECT_EQ(view::deliveryPercentileMs(counts, c.share), c.ms) << c.share;

    // The hub counts each acknowledged picture in its bucket.
    view::FrameHub hub;
    hub.delivered(std::chrono::steady_clock::now() - std::chrono::milliseconds(30));
    const auto stats = hub.stats();
    EXPECT_EQ(stats.deliveries, 1);
    ASSERT_EQ(stats.deliveryCounts.size(), ends.size());
    EXPECT_GE(view::deliveryPercentileMs(stats.deliveryCounts, 1.0), 30.0);
}

}  // namespace

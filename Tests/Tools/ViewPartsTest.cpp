// Parts of 'lirra view' in process: the frame hub's one-encode-per-frame
// rule. (The control panel is tested with the control table, the region
// mapping with the tool's parts.)
#include "FrameHub.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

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

}  // namespace

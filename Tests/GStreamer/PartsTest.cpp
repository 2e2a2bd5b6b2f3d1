// The source's parts without a camera: which format a downstream gets,
// buffer timing and the frame queue.
#include "CameraCaps.hpp"
#include "FrameClock.hpp"
#include "FrameQueue.hpp"

#include <gst/video/video.h>

#include <gtest/gtest.h>

#include <future>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using lirra::gst::FrameClock;
using lirra::gst::FrameQueue;

// One downstream and the opening expected for it. A width of 0 marks a refusal, and the other
// numbers of that row are then not compared.
struct NegotiationRow {
    const char* name;
    const char* downstream;  // caps downstream accepts
    int width, height, fps;  // 0: refused
    // The delivered size as a fraction of 3840x2160; the full size is 1/1 here, while a started
    // pipeline reports 0/0 for it.
    int scaleN, scaleD;
};

void PrintTo(const NegotiationRow& row, std::ostream* out) {
    *out << row.name;
}

// Only the TEST_P below uses this fixture. The plain TESTs named Negotiation do not derive from it
// and form a suite of their own, since the parameterized one is registered with the prefix Rows/.
class Negotiation : public ::testing::TestWithParam<NegotiationRow> {};

TEST_P(Negotiation, PicksTheIspScaleAndRateOrRefuses) {
    const auto& row = GetParam();
    GstCaps* offered = lirra::gst::offeredCaps();
    GstCaps* downstream = gst_caps_from_string(row.downstream);
    ASSERT_NE(downstream, nullptr);
    // What both sides can do, and the only thing chooseOpening() gets to see. Where nothing is
    // shared this is an empty caps, not null, so refusal rows pass through the same call.
    GstCaps* acceptable = gst_caps_intersect(downstream, offered);
    const auto choice = lirra::gst::chooseOpening(acceptable);
    if (row.width == 0) {
        EXPECT_FALSE(choice.has_value());
    } else {
        ASSERT_TRUE(choice.has_value());
        EXPECT_EQ(choice->width, row.width);
        EXPECT_EQ(choice->height, row.height);
        EXPECT_EQ(choice->fps, row.fps);
        EXPECT_EQ(choice->scale.numerator, row.scaleN);
        EXPECT_EQ(choice->scale.denominator, row.scaleD);
        // The fixed caps describe the same choice, and negotiation lands on
        // caps the downstream accepts.
        GstCaps* fixed = lirra::gst::capsFor(*choice);
        EXPECT_TRUE(gst_caps_can_intersect(fixed, downstream));
        // The way back from fixed caps has to give the identical choice, scale included, or the
        // size negotiated and the size opened could differ.
        EXPECT_EQ(lirra::gst::choiceFromCaps(fixed), choice);
        gst_caps_unref(fixed);
    }
    gst_caps_unref(acceptable);
    gst_caps_unref(downstream);
    gst_caps_unref(offered);
}

// An open rate gives 30, and a range that stops below it gives its upper end: 20 to 25 becomes 25.
// The scale of 13/20 gives 3840*13/20 = 2496 and 2160*13/20 = 1404. The rate 30000/1001 lies
// inside the offered range of 1 to 42, so the intersection is not empty and chooseOpening() itself
// has to turn it down.
INSTANTIATE_TEST_SUITE_P(
    Rows, Negotiation,
    ::testing::Values(
        NegotiationRow{"anything", "video/x-raw", 1920, 1080, 30, 1, 2},
        NegotiationRow{"fullHdAt15", "video/x-raw,width=1920,height=1080,framerate=15/1", 1920, 1080, 15, 1, 2},
        NegotiationRow{"sensorSize", "video/x-raw,width=3840,height=2160", 3840, 2160, 30, 1, 1},
        NegotiationRow{"hdRateRange", "video/x-raw,width=1280,height=720,framerate=[20/1,25/1]", 1280, 720, 25, 1, 3},
        NegotiationRow{"widthRangeOnly", "video/x-raw,width=[600,700]", 640, 360, 30, 1, 6},
        NegotiationRow{"oddScale", "video/x-raw,width=2496,height=1404,framerate=42/1", 2496, 1404, 42, 13, 20},
        NegotiationRow{"slowest", "video/x-raw,width=128,height=72,framerate=1/1", 128, 72, 1, 1, 30},
        NegotiationRow{"sizeNotOffered", "video/x-raw,width=1000,height=1000", 0, 0, 0, 0, 0},
        NegotiationRow{"rateTooHigh", "video/x-raw,framerate=60/1", 0, 0, 0, 0, 0},
        NegotiationRow{"fractionalRate", "video/x-raw,framerate=30000/1001", 0, 0, 0, 0, 0},
        NegotiationRow{"otherFormat", "video/x-raw,format=I420", 0, 0, 0, 0, 0},
        NegotiationRow{"compressed", "image/jpeg", 0, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<NegotiationRow>& info) { return std::string(info.param.name); });

TEST(Negotiation, TheRefusalNamesWhatWasAskedAndEverySizeOnOffer) {
    GstCaps* asked = gst_caps_from_string("video/x-raw,width=1000,height=1000");
    const std::string text = lirra::gst::refusalText(asked);
    gst_caps_unref(asked);
    EXPECT_NE(text.find("width=(int)1000"), std::string::npos) << text;
    // Searching for two neighbouring sizes in one piece also fixes their order, largest first; the
    // last search does the same for the smallest size and the rates after it.
    EXPECT_NE(text.find("sizes offered: 3840x2160, 3584x2016"), std::string::npos) << text;
    EXPECT_NE(text.find("1920x1080"), std::string::npos) << text;
    EXPECT_NE(text.find("128x72; frame rates 1..42 fps"), std::string::npos) << text;
}

// Every caps the source gives says how its NV12 is coded, and one rate
// range per size says what 42 listed rates said.
TEST(Negotiation, EveryCapsStatesTheColorimetryAndOneRateRange) {
    GstCaps* offered = lirra::gst::offeredCaps();
    GstCaps* templ = lirra::gst::templateCaps();
    GstCaps* fixed = lirra::gst::capsFor(lirra::gst::OpenChoice{1920, 1080, 30, {1, 2}});
    // The three places caps come from: the offer, the template and the fixed caps of one choice.
    // Each may hold several structures, and every one is checked.
    for (GstCaps* caps : {offered, templ, fixed}) {
        for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
            const GstStructure* s = gst_caps_get_structure(caps, i);
            // A missing field gives null, which also fails the comparison.
            EXPECT_STREQ(gst_structure_get_string(s, "colorimetry"), "bt601");
            EXPECT_STREQ(gst_structure_get_string(s, "chroma-site"), "mpeg2");
            EXPECT_STREQ(gst_structure_get_string(s, "interlace-mode"), "progressive");
        }
    }
    for (guint i = 0; i < gst_caps_get_size(offered); ++i) {
        const GValue* rates = gst_structure_get_value(gst_caps_get_structure(offered, i), "framerate");
        // Must stop the test here: the calls below may only be used on a fraction range, not on a
        // list or a single rate.
        ASSERT_TRUE(GST_VALUE_HOLDS_FRACTION_RANGE(rates));
        EXPECT_EQ(gst_value_get_fraction_numerator(gst_value_get_fraction_range_min(rates)), 1);
        EXPECT_EQ(gst_value_get_fraction_numerator(gst_value_get_fraction_range_max(rates)), 42);
    }
    GstVideoInfo info;
    // GStreamer's own parser confirms that the caps strings mean the BT.601 matrix with video
    // range.
    ASSERT_TRUE(gst_video_info_from_caps(&info, fixed));
    EXPECT_EQ(info.colorimetry.matrix, GST_VIDEO_COLOR_MATRIX_BT601);
    EXPECT_EQ(info.colorimetry.range, GST_VIDEO_COLOR_RANGE_16_235);
    gst_caps_unref(fixed);
    gst_caps_unref(templ);
    gst_caps_unref(offered);
}

// Capture times in frame periods (fractions allowed), running time = the
// capture time on another origin; nullopt rows are frames before the start.
struct TimingRow {
    const char* name;
    std::vector<double> capturePeriods;
    // One entry per captured frame, as for disconts; the vectors are compared whole, so a length
    // that differs fails as well.
    std::vector<std::uint64_t> offsets;
    std::vector<bool> disconts;
};

void PrintTo(const TimingRow& row, std::ostream* out) {
    *out << row.name;
}

class Timing : public ::testing::TestWithParam<TimingRow> {};

TEST_P(Timing, NumbersFramesByPeriodAndFlagsGaps) {
    const auto& row = GetParam();
    FrameClock clock(30);
    // Taken from the clock because a thirtieth of a second is not a whole number of nanoseconds;
    // the test then uses the same rounding.
    const std::int64_t period = clock.periodNs();
    std::vector<std::uint64_t> offsets;
    std::vector<bool> disconts;
    // Below every valid timestamp, so the first frame passes the comparison too.
    std::int64_t lastPts = -1;
    for (double p : row.capturePeriods) {
        // Capture times start at 5 s and running times at 1000 ns, so the two clocks have
        // different origins. The first frame has capture time 5000000000 and running time 1000,
        // which is not before the start.
        const auto capture = static_cast<std::int64_t>(p * static_cast<double>(period)) + 5000000000LL;
        const auto stamp = clock.stamp(capture, capture - 5000000000LL + 1000);
        ASSERT_TRUE(stamp.has_value());
        EXPECT_GT(stamp->pts, lastPts);
        EXPECT_EQ(stamp->duration, period);
        lastPts = stamp->pts;
        offsets.push_back(stamp->offset);
        disconts.push_back(stamp->discont);
    }
    EXPECT_EQ(offsets, row.offsets);
    EXPECT_EQ(disconts, row.disconts);
}

// A frame gets the number of the nearest period: 1.3 becomes 1 and 1.8 becomes 2. In
// twoInOnePeriod, 1.2 would be 1 again, so it takes 2 and the next frame moves on to 3; no number
// is skipped and nothing is flagged. In severalLost, the jump from 0 to 5 is flagged once, on the
// frame after the gap. The first frame of each row is flagged as well.
INSTANTIATE_TEST_SUITE_P(
    Rows, Timing,
    ::testing::Values(TimingRow{"steady", {0, 1, 2, 3}, {0, 1, 2, 3}, {true, false, false, false}},
                      TimingRow{"jittered", {0, 1.3, 1.8, 3.2}, {0, 1, 2, 3}, {true, false, false, false}},
                      TimingRow{"oneLost", {0, 1, 3, 4}, {0, 1, 3, 4}, {true, false, true, false}},
                      TimingRow{"severalLost", {0, 5, 6}, {0, 5, 6}, {true, true, false}},
                      TimingRow{"twoInOnePeriod", {0, 1, 1.2, 2}, {0, 1, 2, 3}, {true, false, false, false}}),
    [](const ::testing::TestParamInfo<TimingRow>& info) { return std::string(info.param.name); });

TEST(Timing, FramesBeforeTheStartDoNotCountAndOwnDropsAreGaps) {
    FrameClock clock(10);
    // A negative running time gives no stamp and uses up no number, so the next frame is still
    // number 0 and flagged as the first.
    EXPECT_FALSE(clock.stamp(1000, -5).has_value());
    const auto first = clock.stamp(2000, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->offset, 0u);
    EXPECT_TRUE(first->discont);
    // The next capture is exactly one period later and gets the next number, so the flag can only
    // come from this call.
    clock.noteDropped();
    const auto next = clock.stamp(2000 + clock.periodNs(), clock.periodNs());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->offset, 1u);
    EXPECT_TRUE(next->discont);
    // A clock reading that goes back never moves a buffer back in time.
    const auto back = clock.stamp(2000 + 2 * clock.periodNs(), 5);
    ASSERT_TRUE(back.has_value());
    // The running time fell from one period to 5 ns, yet the timestamp still has to grow.
    EXPECT_GT(back->pts, next->pts);
    clock.restart(10);
    // After restart() numbering begins at 0 again, even with a capture time earlier than those
    // already seen.
    EXPECT_EQ(clock.stamp(0, 0)->offset, 0u);
}

TEST(Timing, LossesAreTheGapsInTheFrameNumbersAndANewSessionStartsAgain) {
    lirra::gst::LossCount losses;
    // From 2 to 5 the numbers 3 and 4 are missing, from 6 to 10 three are, and from 1 to 3 one is.
    // The step from 10 down to 0 counts as a new session, not as a loss. The totals run on across
    // sessions: 2 + 3 + 1 = 6 lost.
    const std::vector<std::uint64_t> offsets{0, 1, 2, 5, 6, 10, 0, 1, 3};
    const std::vector<std::uint64_t> missing{0, 0, 0, 2, 0, 3, 0, 0, 1};
    for (std::size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(losses.next(offsets[i]), missing[i]) << i;
    EXPECT_EQ(losses.delivered(), offsets.size());
    EXPECT_EQ(losses.lost(), 6u);
}

// A buffer without memory, told apart by its offset alone. Its reference goes to the queue with
// push(); the tests release only what they pop.
GstBuffer* numbered(std::uint64_t n) {
    GstBuffer* b = gst_buffer_new();
    GST_BUFFER_OFFSET(b) = n;
    return b;
}

TEST(FrameQueueTest, AFullRingLetsTheOldestGoAndFlagsTheGap) {
    FrameQueue q;
    for (std::uint64_t n = 0; n < FrameQueue::kCapacity; ++n) EXPECT_TRUE(q.push(numbered(n)));
    // False does not mean the new buffer was refused: it is queued, and number 0 was dropped to
    // make room, as the pops below show.
    EXPECT_FALSE(q.push(numbered(FrameQueue::kCapacity)));
    // Exactly as many pops as buffers held, since a further one on the empty queue would wait.
    for (std::uint64_t n = 1; n <= FrameQueue::kCapacity; ++n) {
        GstBuffer* b = nullptr;
        ASSERT_EQ(q.pop(&b, nullptr), FrameQueue::Result::Buffer);
        EXPECT_EQ(GST_BUFFER_OFFSET(b), n);
        // Only the buffer right after the dropped one carries the flag.
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT), n == 1) << n;
        gst_buffer_unref(b);
    }
}

TEST(FrameQueueTest, FlushingAndLossEndAWaitingPop) {
    FrameQueue q;
    // std::launch::async forces a thread of its own; a deferred call would not start until get().
    // No sleep is needed: whether pop() is already waiting or begins after setFlushing(true), it
    // has to return Flushing.
    auto waiting = std::async(std::launch::async, [&] {
        GstBuffer* b = nullptr;
        return q.pop(&b, nullptr);
    });
    q.setFlushing(true);
    EXPECT_EQ(waiting.get(), FrameQueue::Result::Flushing);
    // Only after get(): switched off earlier, a pop() that started late would find neither a
    // buffer nor the flush and wait forever.
    q.setFlushing(false);

    // Buffers queued before the loss still go out, then the loss.
    q.push(numbered(7));
    q.markLost("camera lost: gone");
    GstBuffer* b = nullptr;
    ASSERT_EQ(q.pop(&b, nullptr), FrameQueue::Result::Buffer);
    gst_buffer_unref(b);
    std::string text;
    // The loss is reported only once the queue is empty, and its text is copied out when the
    // caller passes a string.
    EXPECT_EQ(q.pop(&b, &text), FrameQueue::Result::Lost);
    EXPECT_EQ(text, "camera lost: gone");
    // clear() also ends the lost state.
    q.clear();
    EXPECT_FALSE(q.lost());
}

}  // namespace

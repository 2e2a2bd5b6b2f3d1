// lirrasrc in whole pipelines on the simulated camera bus, with GStreamer's
// own elements: the colours videoconvert reads at every size, the state
// change that does not wait for the boot, a stop during the boot, lost
// frames under a slow sink and a format change while playing.
#include "GstTestSupport.hpp"
#include "SimFixture.hpp"

#include <lirra/sim/Simulator.hpp>

#include <gst/video/video.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using lirra::test::camera;
using lirra::test::LaunchedPipeline;
using lirra::test::messageText;
using lirra::test::nothingLeftBehind;
using lirra::test::scenario;
using lirra::test::waitUntil;

using Rgb = std::array<int, 3>;

// The middle of each of the eight colour bars (top three quarters of the
// picture), read from one RGB sample.
std::vector<Rgb> barColours(GstSample* sample) {
    GstVideoInfo info;
    EXPECT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    GstVideoFrame frame;
    std::vector<Rgb> out;
    if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) return out;
    const int w = GST_VIDEO_INFO_WIDTH(&info);
    const int y = GST_VIDEO_INFO_HEIGHT(&info) * 3 / 8;
    const auto* row = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
                      static_cast<std::ptrdiff_t>(y) * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    for (int bar = 0; bar < 8; ++bar) {
        const int x = (2 * bar + 1) * w / 16;
        out.push_back(Rgb{row[3 * x], row[3 * x + 1], row[3 * x + 2]});
    }
    gst_video_frame_unmap(&frame);
    return out;
}

std::string text(const Rgb& c) {
    return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

// Below 720 lines and from 720 up GStreamer would guess different matrices;
// the caps say BT.601, so the bars are the same colours at both sizes (up
// to the lens blur and sharpening, which differ with the size; BT.709
// would move green by some 37), and green is full green as BT.601 decodes
// the camera's bar.
TEST(LirraSrcPipeline, TheColourBarsHaveTheSameColoursAtEverySize) {
    lirra::sim::loadScenario(scenario({camera("COL1", "unbooted")}));
    std::vector<std::vector<Rgb>> bars;
    for (const char* size : {"width=640,height=360", "width=1280,height=720"}) {
        LaunchedPipeline p(std::string("lirrasrc name=src camera=COL1 ! video/x-raw,") + size +
                           " ! videoconvert ! video/x-raw,format=RGB ! appsink name=out sync=false");
        ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
        GstSample* sample = p.pull();
        ASSERT_NE(sample, nullptr) << size;
        GstVideoInfo info;
        GstElement* src = p.element("src");
        GstPad* pad = gst_element_get_static_pad(src, "src");
        GstCaps* caps = gst_pad_get_current_caps(pad);
        ASSERT_TRUE(gst_video_info_from_caps(&info, caps));
        EXPECT_EQ(info.colorimetry.matrix, GST_VIDEO_COLOR_MATRIX_BT601) << size;
        EXPECT_EQ(info.colorimetry.range, GST_VIDEO_COLOR_RANGE_16_235) << size;
        EXPECT_EQ(GST_VIDEO_INFO_INTERLACE_MODE(&info), GST_VIDEO_INTERLACE_MODE_PROGRESSIVE) << size;
        EXPECT_EQ(GST_VIDEO_INFO_CHROMA_SITE(&info), GST_VIDEO_CHROMA_SITE_MPEG2) << size;
        gst_caps_unref(caps);
        gst_object_unref(pad);
        gst_object_unref(src);
        bars.push_back(barColours(sample));
        gst_sample_unref(sample);
    }
    ASSERT_EQ(bars.size(), 2u);
    ASSERT_EQ(bars[0].size(), 8u);
    ASSERT_EQ(bars[1].size(), 8u);
    for (std::size_t bar = 0; bar < 8; ++bar)
        for (std::size_t c = 0; c < 3; ++c)
            EXPECT_NEAR(bars[0][bar][c], bars[1][bar][c], 10)
                << "bar " << bar << ": " << text(bars[0][bar]) << " at 640x360, " << text(bars[1][bar])
                << " at 1280x720";
    for (std::size_t bar = 0; bar < 8; ++bar)
        std::printf("bar %zu: %s at 640x360, %s at 1280x720\n", bar, text(bars[0][bar]).c_str(),
                    text(bars[1][bar]).c_str());
    const Rgb& green = bars[1][3];
    EXPECT_LE(green[0], 12) << text(green);
    EXPECT_GE(green[1], 240) << text(green);
    EXPECT_LE(green[2], 12) << text(green);
    EXPECT_TRUE(nothingLeftBehind());
}

// A boot of seconds (a 3 s firmware upload at the simulated bus's real
// speed) behind a state change that returns at once.
std::string slowCamera(const std::string& mxid) {
    return scenario({camera(mxid, "unbooted", R"("uploadMs":3000,"bootMs":500)")}, 1.0);
}

// The boot has begun: its first line is on the bus (seconds before the
// upload ends).
bool bootUnderWay(LaunchedPipeline& p) {
    while (GstMessage* m = p.next(GST_MESSAGE_ELEMENT, std::chrono::seconds(30))) {
        const bool boot = gst_structure_has_name(gst_message_get_structure(m), "lirra-boot-log");
        gst_message_unref(m);
        if (boot) return true;
    }
    return false;
}

TEST(LirraSrcPipeline, PlayingReturnsAtOnceWhileTheCameraBoots) {
    lirra::sim::loadScenario(slowCamera("SLOW1"));
    {
        LaunchedPipeline p("lirrasrc name=src camera=SLOW1 ! video/x-raw,width=320,height=180 ! appsink name=out");
        const auto before = std::chrono::steady_clock::now();
        const GstStateChangeReturn ret = p.play();
        const auto took = std::chrono::steady_clock::now() - before;
        // The camera's pipeline starts only at the boot's end: had the
        // state change waited for the boot, it would be running now.
        EXPECT_FALSE(lirra::sim::startedPipeline("SLOW1").has_value());
        EXPECT_NE(ret, GST_STATE_CHANGE_FAILURE);
        // The source plays (the sink completes its state with the first
        // buffer, as sinks behind a live source do).
        GstElement* src = p.element("src");
        GstState state = GST_STATE_NULL;
        EXPECT_EQ(gst_element_get_state(src, &state, nullptr, 0), GST_STATE_CHANGE_SUCCESS);
        EXPECT_EQ(state, GST_STATE_PLAYING);
        gst_object_unref(src);
        std::printf("set_state(PLAYING) returned after %.1f ms\n",
                    std::chrono::duration<double, std::milli>(took).count());
        EXPECT_LT(took, std::chrono::seconds(1));
        // The boot goes on and the pictures come.
        GstSample* sample = p.pull(std::chrono::seconds(60));
        ASSERT_NE(sample, nullptr);
        gst_sample_unref(sample);
        EXPECT_TRUE(lirra::sim::startedPipeline("SLOW1").has_value());
    }
    EXPECT_TRUE(nothingLeftBehind());
}

TEST(LirraSrcPipeline, AStopDuringTheBootClosesTheCameraWithNoError) {
    lirra::sim::loadScenario(slowCamera("SLOW2"));
    {
        LaunchedPipeline p("lirrasrc name=src camera=SLOW2 ! video/x-raw,width=320,height=180 ! appsink name=out");
        ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
        ASSERT_TRUE(bootUnderWay(p));
        EXPECT_EQ(gst_element_set_state(p.pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        // The stop waited for the library's open to finish (the camera's
        // pipeline was started); the session it made is closed below.
        EXPECT_TRUE(lirra::sim::startedPipeline("SLOW2").has_value());
        GstMessage* error = gst_bus_pop_filtered(p.bus, GST_MESSAGE_ERROR);
        EXPECT_EQ(error, nullptr) << messageText(error);
        if (error != nullptr) gst_message_unref(error);
    }
    // The library closes the device on a thread of its own after lirra_close.
    EXPECT_TRUE(nothingLeftBehind());
}

// Ctrl-C on gst-launch-1.0 -e during the boot: EOS goes downstream at once
// (the file is finished), the boot ends and the camera is closed.
TEST(LirraSrcPipeline, EosDuringTheBootEndsTheStreamAtOnce) {
    lirra::sim::loadScenario(slowCamera("SLOW3"));
    {
        LaunchedPipeline p("lirrasrc name=src camera=SLOW3 ! video/x-raw,width=320,height=180 ! appsink name=out");
        ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
        ASSERT_TRUE(bootUnderWay(p));
        gst_element_send_event(p.pipeline, gst_event_new_eos());
        GstMessage* eos = p.next(GST_MESSAGE_EOS, std::chrono::seconds(30));
        ASSERT_NE(eos, nullptr);
        gst_message_unref(eos);
        // Before the boot's end: the camera's pipeline has not started.
        EXPECT_FALSE(lirra::sim::startedPipeline("SLOW3").has_value());
        EXPECT_EQ(gst_element_set_state(p.pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        GstMessage* error = gst_bus_pop_filtered(p.bus, GST_MESSAGE_ERROR);
        EXPECT_EQ(error, nullptr) << messageText(error);
        if (error != nullptr) gst_message_unref(error);
    }
    EXPECT_TRUE(nothingLeftBehind());
}

// Without camera= the library chooses, and waits for the close of the
// session just stopped (a camera closing is not openable): a start right
// after a stop streams, as a second capture after a release does.
TEST(LirraSrcPipeline, AStartRightAfterAStopWithoutCameraStreams) {
    lirra::sim::loadScenario(scenario({camera("AGAIN1", "unbooted")}));
    {
        LaunchedPipeline p("lirrasrc name=src ! video/x-raw,width=320,height=180 ! appsink name=out");
        for (int round = 0; round < 3; ++round) {
            ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE) << round;
            GstSample* sample = p.pull();
            ASSERT_NE(sample, nullptr) << round;
            gst_sample_unref(sample);
            ASSERT_EQ(gst_element_set_state(p.pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS) << round;
        }
        GstMessage* error = gst_bus_pop_filtered(p.bus, GST_MESSAGE_ERROR);
        EXPECT_EQ(error, nullptr) << messageText(error);
        if (error != nullptr) gst_message_unref(error);
    }
    EXPECT_TRUE(nothingLeftBehind());
}

// Collects what the source logs at warning level, from any thread.
class WarningLog {
public:
    WarningLog() {
        gst_debug_set_threshold_for_name("lirrasrc", GST_LEVEL_WARNING);
        gst_debug_add_log_function(&WarningLog::log, this, nullptr);
    }
    ~WarningLog() {
        gst_debug_remove_log_function_by_data(this);
        gst_debug_set_threshold_for_name("lirrasrc", GST_LEVEL_NONE);
    }
    WarningLog(const WarningLog&) = delete;
    WarningLog& operator=(const WarningLog&) = delete;
    bool has(const std::string& start) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_)
            if (line.rfind(start, 0) == 0) return true;
        return false;
    }

private:
    static void log(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                    GstDebugMessage* message, gpointer self) {
        if (level != GST_LEVEL_WARNING || std::string(gst_debug_category_get_name(category)) != "lirrasrc") return;
        auto* me = static_cast<WarningLog*>(self);
        std::lock_guard<std::mutex> lock(me->mutex_);
        me->lines_.emplace_back(gst_debug_message_get(message));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A sink slower than the camera: the source's queue lets frames go, and
// each gap is a QoS message with the running totals and a warning.
TEST(LirraSrcPipeline, FramesLostUnderASlowSinkArePostedAsQos) {
    lirra::sim::loadScenario(scenario({camera("QOS1", "unbooted")}));
    WarningLog warnings;
    LaunchedPipeline p(
        "lirrasrc name=src camera=QOS1 ! video/x-raw,width=320,height=180,framerate=30/1 "
        "! identity sleep-time=150000 ! fakesink sync=false");
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    GstMessage* qos = p.next(GST_MESSAGE_QOS, std::chrono::seconds(30));
    ASSERT_NE(qos, nullptr);
    GstElement* src = p.element("src");
    EXPECT_EQ(GST_MESSAGE_SRC(qos), GST_OBJECT(src));
    gst_object_unref(src);
    gboolean live = FALSE;
    GstClockTime timestamp = GST_CLOCK_TIME_NONE;
    GstClockTime duration = GST_CLOCK_TIME_NONE;
    gst_message_parse_qos(qos, &live, nullptr, nullptr, &timestamp, &duration);
    EXPECT_TRUE(live);
    EXPECT_TRUE(GST_CLOCK_TIME_IS_VALID(timestamp));
    EXPECT_GE(duration, GST_SECOND / 30);
    GstFormat format = GST_FORMAT_UNDEFINED;
    guint64 processed = 0;
    guint64 dropped = 0;
    gst_message_parse_qos_stats(qos, &format, &processed, &dropped);
    EXPECT_EQ(format, GST_FORMAT_BUFFERS);
    EXPECT_GT(processed, 0u);
    EXPECT_GT(dropped, 0u);
    gst_message_unref(qos);
    EXPECT_TRUE(waitUntil([&] { return warnings.has("lost frames detected: count = "); }));
}

// A downstream that asks for another size while playing gets it: the
// camera is opened again in the new format, with no error.
TEST(LirraSrcPipeline, ANewFormatWhilePlayingOpensTheCameraAgainInIt) {
    lirra::sim::loadScenario(scenario({camera("REN1", "unbooted")}));
    {
        LaunchedPipeline p(
            "lirrasrc name=src camera=REN1 ! capsfilter name=f caps=video/x-raw,width=640,height=360 "
            "! appsink name=out sync=false max-buffers=2 drop=true");
        ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
        auto widthOf = [](GstSample* s) {
            GstVideoInfo info;
            gst_video_info_from_caps(&info, gst_sample_get_caps(s));
            return GST_VIDEO_INFO_WIDTH(&info);
        };
        GstSample* first = p.pull();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(widthOf(first), 640);
        gst_sample_unref(first);

        GstElement* filter = p.element("f");
        GstCaps* smaller = gst_caps_from_string("video/x-raw,width=320,height=180,framerate=15/1");
        g_object_set(filter, "caps", smaller, nullptr);
        gst_caps_unref(smaller);
        gst_object_unref(filter);
        EXPECT_TRUE(waitUntil([&] {
            GstSample* s = p.pull(std::chrono::seconds(1));
            const int width = s != nullptr ? widthOf(s) : 0;
            if (s != nullptr) gst_sample_unref(s);
            return width == 320;
        }));
        const auto pipeline = lirra::sim::startedPipeline("REN1");
        ASSERT_TRUE(pipeline.has_value());
        EXPECT_EQ(pipeline->outputWidth, 320);
        EXPECT_FLOAT_EQ(pipeline->fps, 15.0f);
        GstMessage* error = gst_bus_pop_filtered(p.bus, GST_MESSAGE_ERROR);
        EXPECT_EQ(error, nullptr) << messageText(error);
        if (error != nullptr) gst_message_unref(error);
    }
    EXPECT_TRUE(nothingLeftBehind());
}

// A size the camera cannot give, asked while playing: the error says what
// it offers.
TEST(LirraSrcPipeline, AnImpossibleFormatWhilePlayingIsRefusedWithTheSizesOnOffer) {
    lirra::sim::loadScenario(scenario({camera("REN2", "unbooted")}));
    {
        LaunchedPipeline p(
            "lirrasrc name=src camera=REN2 ! capsfilter name=f caps=video/x-raw,width=640,height=360 "
            "! appsink name=out sync=false max-buffers=2 drop=true");
        ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
        GstSample* first = p.pull();
        ASSERT_NE(first, nullptr);
        gst_sample_unref(first);
        GstElement* filter = p.element("f");
        GstCaps* impossible = gst_caps_from_string("video/x-raw,width=1000,height=1000");
        g_object_set(filter, "caps", impossible, nullptr);
        gst_caps_unref(impossible);
        gst_object_unref(filter);
        // Frames keep coming until the renegotiation; the first error is
        // the source's own.
        GstMessage* error = p.next(GST_MESSAGE_ERROR);
        ASSERT_NE(error, nullptr);
        const std::string text = messageText(error);
        gst_message_unref(error);
        EXPECT_EQ(text.rfind("the camera cannot give what downstream accepts", 0), 0u) << text;
        EXPECT_NE(text.find("sizes offered: 3840x2160"), std::string::npos) << text;
    }
    EXPECT_TRUE(nothingLeftBehind());
}

}  // namespace

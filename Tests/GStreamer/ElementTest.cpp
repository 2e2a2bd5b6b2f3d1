// lirrasrc on the simulated camera bus, in GStreamer's test harness: what
// it opens for what downstream asks, its properties reaching the camera
// while playing, its timestamps, a lost camera, a refused camera id, the
// boot log and the teardown.
#include "ControlTable.hpp"
#include "GstTestSupport.hpp"
#include "SimFixture.hpp"

#include <lirra/sim/Simulator.hpp>

#include <gst/video/video.h>

#include <ostream>

#include <string>
#include <vector>

namespace {

using lirra::test::camera;
using lirra::test::nothingLeftBehind;
using lirra::test::scenario;
using lirra::test::SourceHarness;
using lirra::test::waitUntil;

// Looks through every message of the camera's journal for one command whose name and whole
// argument list are equal, so {12000, 640} does not match {640, 12000}. It takes the journal as it
// stands: an entry from an earlier step counts too, and a test that must tell old from new clears
// the journal first.
bool journalHas(const std::string& mxid, const std::string& command, const std::vector<long long>& args) {
    for (const auto& message : lirra::sim::controlJournal(mxid))
        for (const auto& c : message)
            if (c.command == command && c.args == args) return true;
    return false;
}

// One opening: the caps set on the harness's sink pad, and the picture and ISP scale expected from
// them. Width, height and rate are checked twice, in the caps that reach downstream and in the
// pipeline the simulator started.
struct OpenRow {
    const char* name;
    const char* downstream;
    int width, height, fps;
    int ispN, ispD;  // 0/0: no ISP scale
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in OpenRow's namespace;
// without it a failing row is printed as raw bytes.
void PrintTo(const OpenRow& row, std::ostream* out) {
    *out << row.name;
}

class Opens : public ::testing::TestWithParam<OpenRow> {};

TEST_P(Opens, TheCameraWithTheIspScaleAndRateDownstreamAskedFor) {
    const auto& row = GetParam();
    lirra::sim::loadScenario(scenario({camera("GST1", "unbooted")}));
    {
        // The inner scope makes the harness's destructor set the element to NULL and free it
        // before nothingLeftBehind() looks.
        SourceHarness h(row.downstream);
        g_object_set(h.element(), "camera", "GST1", nullptr);
        ASSERT_NE(h.play(), GST_STATE_CHANGE_FAILURE);
        GstBuffer* buffer = h.pull();
        ASSERT_NE(buffer, nullptr);
        // The sink pad has current caps only after the caps event, which goes ahead of the first
        // buffer; read before the pull, they could still be null.
        GstCaps* caps = gst_pad_get_current_caps(h.harness->sinkpad);
        GstVideoInfo info;
        ASSERT_TRUE(gst_video_info_from_caps(&info, caps));
        EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), row.width);
        EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), row.height);
        EXPECT_EQ(GST_VIDEO_INFO_FPS_N(&info), row.fps);
        EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_NV12);
        // NV12 takes one byte of luma per pixel and half a byte of chroma: 640x360 needs at least
        // 345600 bytes. A larger buffer passes, which leaves room for padding.
        EXPECT_GE(gst_buffer_get_size(buffer), static_cast<gsize>(row.width * row.height * 3 / 2));
        gst_caps_unref(caps);
        gst_buffer_unref(buffer);

        // Asked inside the scope, while the element is still playing.
        const auto pipeline = lirra::sim::startedPipeline("GST1");
        ASSERT_TRUE(pipeline.has_value());
        EXPECT_EQ(pipeline->ispNumerator, row.ispN);
        EXPECT_EQ(pipeline->ispDenominator, row.ispD);
        EXPECT_FLOAT_EQ(pipeline->fps, static_cast<float>(row.fps));
        EXPECT_EQ(pipeline->outputWidth, row.width);
        EXPECT_EQ(pipeline->outputHeight, row.height);
    }
    EXPECT_TRUE(nothingLeftBehind());
}

// The scale is the delivered size over the sensor's 3840x2160: 1/2 gives 1920x1080 and 1/6 gives
// 640x360. The full size expects 0/0 because nothing is scaled. The lambda turns the row's name
// into part of the test's name, so names must be unique and hold only characters GoogleTest
// accepts there.
INSTANTIATE_TEST_SUITE_P(
    Rows, Opens,
    ::testing::Values(OpenRow{"unconstrained", "", 1920, 1080, 30, 1, 2},
                      OpenRow{"fullHdAt15", "video/x-raw,width=1920,height=1080,framerate=15/1", 1920, 1080, 15, 1, 2},
                      OpenRow{"sensorSizeAt10", "video/x-raw,width=3840,height=2160,framerate=10/1", 3840, 2160, 10, 0,
                              0},
                      OpenRow{"smallAt42", "video/x-raw,width=640,height=360,framerate=42/1", 640, 360, 42, 1, 6}),
    [](const ::testing::TestParamInfo<OpenRow>& info) { return std::string(info.param.name); });

// An impossible size is refused within the state change itself, unlike an unknown camera, which
// fails later on the stream.
TEST(LirraSrc, ASizeTheCameraCannotGiveFailsWithTheSizesOnOfferAndTouchesNoCamera) {
    lirra::sim::loadScenario(scenario({camera("GST2", "unbooted")}));
    SourceHarness h("video/x-raw,width=1000,height=1000");
    EXPECT_EQ(h.play(), GST_STATE_CHANGE_FAILURE);
    // error() takes the message off the bus, so the text is kept for both searches.
    const std::string error = h.error();
    EXPECT_NE(error.find("sizes offered: 3840x2160"), std::string::npos) << error;
    EXPECT_NE(error.find("1280x720"), std::string::npos) << error;
    // The refusal has to come before any boot: no pipeline was started and the camera is still in
    // the state the scenario gave it.
    EXPECT_FALSE(lirra::sim::startedPipeline("GST2").has_value());
    EXPECT_EQ(lirra::sim::cameraState("GST2"), std::optional<std::string>("unbooted"));
}

TEST(LirraSrc, AnUnknownCameraFailsWithTheLibrarysError) {
    lirra::sim::loadScenario(scenario({camera("GST3", "unbooted")}));
    SourceHarness h;
    g_object_set(h.element(), "camera", "NOSUCHCAMERA", nullptr);
    // The state change does not wait for the camera; the failed boot is
    // the stream's error.
    EXPECT_NE(h.play(), GST_STATE_CHANGE_FAILURE);
    // rfind with position 0 tests for a prefix, so more text may follow the id. If no error
    // arrives in time, error() returns an empty text and the check fails.
    EXPECT_EQ(h.error().rfind("device not found: NOSUCHCAMERA", 0), 0u);
    EXPECT_TRUE(nothingLeftBehind());
}

// Every control of the tool's table is a property with the table's range
// and the starting record's default, changeable while playing.
TEST(LirraSrc, EveryControlIsAPropertyFromTheOneTable) {
    // The element is never taken out of NULL, so this test needs neither a scenario nor a harness;
    // only the property descriptions are read.
    GstElement* element = gst_element_factory_make("lirrasrc", nullptr);
    ASSERT_NE(element, nullptr);
    const lirra_controls start = lirra::tool::startingControls();
    for (const auto& c : lirra::tool::toolControls()) {
        std::string name = c.name;
        // The table writes names with underscores, properties use dashes: exposure_us would be
        // looked up as exposure-us.
        for (char& ch : name)
            if (ch == '_') ch = '-';
        // The description belongs to the element's class and is not released here.
        GParamSpec* param = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name.c_str());
        ASSERT_NE(param, nullptr) << name;
        // The flag only declares that a change while playing is allowed; that such a change
        // arrives is tested in PropertyChangesWhilePlayingReachTheCamera.
        EXPECT_TRUE(param->flags & GST_PARAM_MUTABLE_PLAYING) << name;
        const std::int32_t def = lirra::tool::controlValue(start, c);
        switch (c.kind) {
        case lirra::tool::ControlKind::Switch:
            // gboolean is an integer type, so both sides are reduced to true or false before they
            // are compared.
            EXPECT_EQ(G_PARAM_SPEC_BOOLEAN(param)->default_value != FALSE, def != 0) << name;
            break;
        case lirra::tool::ControlKind::Range:
            EXPECT_EQ(G_PARAM_SPEC_INT(param)->minimum, c.lo) << name;
            EXPECT_EQ(G_PARAM_SPEC_INT(param)->maximum, c.hi) << name;
            EXPECT_EQ(G_PARAM_SPEC_INT(param)->default_value, def) << name;
            break;
        case lirra::tool::ControlKind::Choice: {
            GEnumClass* values = G_PARAM_SPEC_ENUM(param)->enum_class;
            EXPECT_EQ(values->minimum, c.lo) << name;
            EXPECT_EQ(values->maximum, c.hi) << name;
            // The bounds alone would not show a value missing between them, so the number of
            // values is compared with the table's choices as well.
            EXPECT_EQ(values->n_values, c.choices.size()) << name;
            EXPECT_EQ(G_PARAM_SPEC_ENUM(param)->default_value, def) << name;
            break;
        }
        }
    }
    gst_object_unref(element);
}

TEST(LirraSrc, PropertyChangesWhilePlayingReachTheCamera) {
    lirra::sim::loadScenario(scenario({camera("GST4", "unbooted")}));
    {
        SourceHarness h("video/x-raw,width=640,height=360");
        // Set before the start: sent with the first record.
        g_object_set(h.element(), "camera", "GST4", "saturation", 4, nullptr);
        ASSERT_NE(h.play(), GST_STATE_CHANGE_FAILURE);
        // The first buffer shows that the camera is running, so the changes further down are made
        // during streaming and not sent with the first record.
        gst_buffer_unref(h.pull());
        // Polled instead of read once, so the test does not depend on how soon a command reaches
        // the journal.
        EXPECT_TRUE(waitUntil([] { return journalHas("GST4", "setSaturation", {4}); }));

        // Exposure time and ISO are two properties but reach the camera as one setManualExposure
        // command, time first, with automatic exposure switched off in the same call.
        g_object_set(h.element(), "brightness", -3, "auto-exposure", FALSE, "exposure-us", 12000, "iso", 640, nullptr);
        EXPECT_TRUE(waitUntil([] { return journalHas("GST4", "setBrightness", {-3}); }));
        EXPECT_TRUE(waitUntil([] { return journalHas("GST4", "setManualExposure", {12000, 640}); }));
        // Sets the enum property from its text form, as gst-launch does; the journal then holds
        // the number, 2 for "macro".
        gst_util_set_object_arg(G_OBJECT(h.element()), "af-mode", "macro");
        EXPECT_TRUE(waitUntil([] { return journalHas("GST4", "setAutoFocusMode", {2}); }));
        gint brightness = 0;
        g_object_get(h.element(), "brightness", &brightness, nullptr);
        EXPECT_EQ(brightness, -3);

        // A region on the picture as delivered, sent at once.
        lirra::sim::clearJournal("GST4");
        g_object_set(h.element(), "exposure-region", "0.5,0.5,0.25,0.25", nullptr);
        // Only the command's name is compared; the arguments the region is turned into are left
        // open.
        EXPECT_TRUE(waitUntil([] {
            for (const auto& message : lirra::sim::controlJournal("GST4"))
                for (const auto& c : message)
                    if (c.command == "setAutoExposureRegion") return true;
            return false;
        }));
        // Something that is not a region is refused with a warning and
        // nothing is sent.
        g_object_set(h.element(), "focus-region", "left half", nullptr);
        // Messages of other types ahead of the warning are discarded by the filtered pop. The wait
        // ends after five seconds with null.
        GstMessage* warning = gst_bus_timed_pop_filtered(h.bus, 5 * GST_SECOND, GST_MESSAGE_WARNING);
        ASSERT_NE(warning, nullptr);
        gst_message_unref(warning);
        gchar* focus = nullptr;
        // A string property is handed out as a copy, which the caller frees.
        g_object_get(h.element(), "focus-region", &focus, nullptr);
        EXPECT_STREQ(focus, "");
        g_free(focus);
    }
    EXPECT_TRUE(nothingLeftBehind());
}

TEST(LirraSrc, BuffersAreStampedMonotonicallyOneFramePeriodApart) {
    lirra::sim::loadScenario(scenario({camera("GST5", "unbooted")}));
    SourceHarness h("video/x-raw,width=320,height=180,framerate=20/1");
    g_object_set(h.element(), "camera", "GST5", nullptr);
    ASSERT_NE(h.play(), GST_STATE_CHANGE_FAILURE);
    // 50 ms, a whole number of nanoseconds, so the durations can be compared for equality.
    constexpr GstClockTime kPeriod = GST_SECOND / 20;
    GstClockTime firstPts = GST_CLOCK_TIME_NONE;
    GstClockTime lastPts = GST_CLOCK_TIME_NONE;
    guint64 firstOffset = 0;
    guint64 lastOffset = 0;
    for (int i = 0; i < 20; ++i) {
        GstBuffer* b = h.pull();
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(GST_BUFFER_PTS_IS_VALID(b));
        // The duration is the nominal period, also on a buffer next to a gap.
        EXPECT_EQ(GST_BUFFER_DURATION(b), kPeriod);
        if (i == 0) {
            firstPts = GST_BUFFER_PTS(b);
            firstOffset = GST_BUFFER_OFFSET(b);
        } else {
            // Strictly greater: two buffers may share neither a timestamp nor a frame number.
            EXPECT_GT(GST_BUFFER_PTS(b), lastPts);
            EXPECT_GT(GST_BUFFER_OFFSET(b), lastOffset);
            // A frame number skipped is a frame lost, and flagged.
            if (GST_BUFFER_OFFSET(b) > lastOffset + 1) {
                EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT));
            }
        }
        lastPts = GST_BUFFER_PTS(b);
        lastOffset = GST_BUFFER_OFFSET(b);
        gst_buffer_unref(b);
    }
    // The span of the timestamps is the span of the frame numbers in periods
    // (each number is its capture time rounded to a period).
    const auto span = static_cast<double>(lastPts - firstPts);
    // Numbers from 0 to 21, with two frames lost among them, mean 21 periods or 1050 ms. Rounding
    // can shift each end by half a period, hence the tolerance of one period.
    const double periods = static_cast<double>(lastOffset - firstOffset) * static_cast<double>(kPeriod);
    EXPECT_NEAR(span, periods, static_cast<double>(kPeriod));

    // The latency query answers the camera's sensor-to-host latency (5 ms
    // on this scenario, with the host's share on top).
    GstQuery* latency = gst_query_new_latency();
    ASSERT_TRUE(gst_element_query(h.element(), latency));
    gboolean live = FALSE;
    GstClockTime min = 0;
    GstClockTime max = 0;
    gst_query_parse_latency(latency, &live, &min, &max);
    gst_query_unref(latency);
    EXPECT_TRUE(live);
    EXPECT_GE(min, 5 * GST_MSECOND);
    // An unlimited maximum passes too, since GST_CLOCK_TIME_NONE is the largest clock value.
    EXPECT_GT(max, min);
}

TEST(LirraSrc, ALostCameraEndsTheStreamWithTheLibrarysText) {
    // The fault makes the simulator lose the camera after eight frames.
    lirra::sim::loadScenario(scenario({camera("GST6", "unbooted", R"("faults":{"lostAfterFrames":8})")}));
    {
        SourceHarness h("video/x-raw,width=320,height=180");
        g_object_set(h.element(), "camera", "GST6", nullptr);
        ASSERT_NE(h.play(), GST_STATE_CHANGE_FAILURE);
        // Waits for the error without pulling; the buffers delivered meanwhile stay in the
        // harness's queue and are counted afterwards.
        const std::string error = h.error();
        EXPECT_EQ(error.rfind("camera lost: ", 0), 0u) << error;
        // Whatever came before the loss, and nothing after it.
        int buffers = 0;
        while (GstBuffer* b = h.tryPull()) {
            ++buffers;
            gst_buffer_unref(b);
        }
        // An upper bound only, so fewer buffers than frames are accepted.
        EXPECT_LE(buffers, 8);
        EXPECT_EQ(h.tryPull(), nullptr);
    }
    EXPECT_TRUE(nothingLeftBehind());
}

TEST(LirraSrc, TheBootIsPostedLineByLineAndEosEndsTheStream) {
    lirra::sim::loadScenario(scenario({camera("GST7", "unbooted")}));
    SourceHarness h("video/x-raw,width=320,height=180");
    ASSERT_NE(h.play(), GST_STATE_CHANGE_FAILURE);
    // The first buffer comes after the boot, which is posted before it.
    gst_buffer_unref(h.pull());
    int lines = 0;
    bool handshake = false;
    // Does not wait: it empties what is already on the bus, which is enough because the boot was
    // posted before the buffer pulled above. Messages of other types are dropped on the way.
    while (GstMessage* m = gst_bus_pop_filtered(h.bus, GST_MESSAGE_ELEMENT)) {
        const GstStructure* s = gst_message_get_structure(m);
        if (gst_structure_has_name(s, "lirra-boot-log")) {
            ++lines;
            // Copied, because the strings belong to the message's structure and go with it at the
            // unref below.
            const std::string text = gst_structure_get_string(s, "text");
            const std::string line = gst_structure_get_string(s, "line");
            EXPECT_EQ(line.front(), '[');
            // The full line starts with a bracketed prefix and must contain the bare text.
            EXPECT_NE(line.find(text), std::string::npos);
            handshake = handshake || text.find("XLink handshake ok") != std::string::npos;
        }
        gst_message_unref(m);
    }
    EXPECT_GT(lines, 2);
    EXPECT_TRUE(handshake);

    // What gst-launch -e does on Ctrl-C.
    gst_element_send_event(h.element(), gst_event_new_eos());
    // Stream-start, caps and segment events are queued ahead of EOS, so each poll releases events
    // until it meets EOS or the queue is empty.
    EXPECT_TRUE(waitUntil([&] {
        while (GstEvent* e = h.tryPullEvent()) {
            const bool eos = GST_EVENT_TYPE(e) == GST_EVENT_EOS;
            gst_event_unref(e);
            if (eos) return true;
        }
        return false;
    }));
}

}  // namespace

// lirrasrc's settings as generic applications and users meet them on the
// simulated camera bus: the ones fixed at start refused while it runs, a
// bad value said on the bus even when set before the pipeline had one, the
// colour balance and video direction interfaces, and two sources on one
// camera.
#include "GstTestSupport.hpp"
#include "SimFixture.hpp"

#include <lirra/sim/Simulator.hpp>

#include <gst/video/colorbalance.h>
#include <gst/video/video.h>

#include <ostream>
#include <string>

namespace {

using lirra::test::camera;
using lirra::test::LaunchedPipeline;
using lirra::test::messageText;
using lirra::test::nothingLeftBehind;
using lirra::test::scenario;
using lirra::test::SourceHarness;
using lirra::test::waitUntil;

// Reads a property back in the same text form gst_util_set_object_arg takes, so one string
// comparison serves every row of the table below. A string property comes back as it is, with NULL
// turned into "", and an enum comes back as its nick, for example "mirror". Call it only for
// string and enum properties, because whatever is not a string is treated as an enum.
std::string readBack(GstElement* e, const char* property) {
    GValue v = G_VALUE_INIT;
    GParamSpec* param = g_object_class_find_property(G_OBJECT_GET_CLASS(e), property);
    // The value takes the property's own declared type, and the branch below relies on that to
    // tell strings from enums.
    g_value_init(&v, param->value_type);
    g_object_get_property(G_OBJECT(e), property, &v);
    std::string out;
    if (G_VALUE_HOLDS_STRING(&v)) {
        out = g_value_get_string(&v) != nullptr ? g_value_get_string(&v) : "";
    } else {
        const GEnumValue* named = g_enum_get_value(G_PARAM_SPEC_ENUM(param)->enum_class, g_value_get_enum(&v));
        out = named->value_nick;
    }
    // The text has been copied into out by now, so releasing the value cannot leave the result
    // dangling.
    g_value_unset(&v);
    return out;
}

// One property that is fixed at the start, with its values as text. The asked value has to differ
// from inUse, or the check that the old value was kept would prove nothing.
struct StartOnlyRow {
    const char* property;
    const char* asked;      // while playing
    const char* inUse;      // what it reads back (set before the start)
    const char* whenReady;  // accepted once stopped
};

void PrintTo(const StartOnlyRow& row, std::ostream* out) {
    *out << row.property;
}

class StartOnly : public ::testing::TestWithParam<StartOnlyRow> {};

// Each row goes through the same three steps: start with known settings, try to change the
// property while frames flow, then stop to READY and set it again. The refusal shows twice, as a
// warning on the bus and as an unchanged value on reading back.
TEST_P(StartOnly, IsRefusedWhilePlayingWithAWarningAndKeepsTheValueInUse) {
    const auto& row = GetParam();
    lirra::sim::loadScenario(scenario({camera("SET1", "unbooted")}));
    {
        SourceHarness h("video/x-raw,width=320,height=180");
        g_object_set(h.element(), "camera", "SET1", nullptr);
        // This one setting supplies the expected value of two rows: orientation reads back as
        // "mirror" and video-direction as "horiz".
        gst_util_set_object_arg(G_OBJECT(h.element()), "orientation", "mirror");
        ASSERT_NE(h.play(), GST_STATE_CHANGE_FAILURE);
        // A first buffer proves that the source is really running before the change is tried. The
        // pulled buffer belongs to the test, which has to release it.
        gst_buffer_unref(h.pull());

        gst_util_set_object_arg(G_OBJECT(h.element()), row.property, row.asked);
        // The filtered pop discards messages of other types while it waits, and gives null after
        // five seconds without a warning.
        GstMessage* warning = gst_bus_timed_pop_filtered(h.bus, 5 * GST_SECOND, GST_MESSAGE_WARNING);
        ASSERT_NE(warning, nullptr);
        const std::string text = messageText(warning);
        gst_message_unref(warning);
        // With a start position of 0, rfind can match only at the beginning, so this asks whether
        // the warning opens with the property's name.
        EXPECT_EQ(text.rfind(row.property, 0), 0u) << text;
        EXPECT_NE(text.find("cannot change while the source runs"), std::string::npos) << text;
        EXPECT_EQ(readBack(h.element(), row.property), row.inUse);

        // READY is enough to lift the refusal. No start follows, so the camera name and the tuning
        // file path set next need not exist.
        ASSERT_EQ(gst_element_set_state(h.element(), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
        gst_util_set_object_arg(G_OBJECT(h.element()), row.property, row.whenReady);
        EXPECT_EQ(readBack(h.element(), row.property), row.whenReady);
    }
    // The inner block has ended, so the harness is already destroyed when this looks for
    // leftovers.
    EXPECT_TRUE(nothingLeftBehind());
}

INSTANTIATE_TEST_SUITE_P(Rows, StartOnly,
                         ::testing::Values(StartOnlyRow{"camera", "OTHERCAMERA", "SET1", "OTHERCAMERA"},
                                           StartOnlyRow{"orientation", "flip", "mirror", "flip"},
                                           StartOnlyRow{"video-direction", "vert", "horiz", "180"},
                                           StartOnlyRow{"tuning-file", "/nonexistent/tuning.bin", "",
                                                        "/nonexistent/tuning.bin"}),
                         [](const ::testing::TestParamInfo<StartOnlyRow>& info) {
                             std::string name = info.param.property;
                             // Test names may hold only letters, digits and underscores, so
                             // "video-direction" becomes "video_direction".
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

// gst-launch sets properties before the pipeline (and its bus) exists: the
// refusal of a bad region is posted when the source starts.
TEST(LirraSrcSettings, ABadRegionSetBeforeThePipelineIsWarnedOnItsBus) {
    lirra::sim::loadScenario(scenario({camera("SET2", "unbooted")}));
    LaunchedPipeline p(
        "lirrasrc name=src camera=SET2 exposure-region=\"left half\" ! video/x-raw,width=320,height=180 "
        "! appsink name=out");
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    GstMessage* warning = p.next(GST_MESSAGE_WARNING, std::chrono::seconds(5));
    ASSERT_NE(warning, nullptr);
    const std::string text = messageText(warning);
    gst_message_unref(warning);
    EXPECT_EQ(text.rfind("exposure-region: bad region 'left half'", 0), 0u) << text;
    GstElement* src = p.element("src");
    // The refused text is not stored: the property still reads as empty.
    EXPECT_EQ(readBack(src, "exposure-region"), "");
    gst_object_unref(src);
}

// True when some control message sent to the camera holds this command with exactly these
// arguments; one message can carry several commands.
bool journalHas(const std::string& mxid, const std::string& command, const std::vector<long long>& args) {
    for (const auto& message : lirra::sim::controlJournal(mxid))
        for (const auto& c : message)
            if (c.command == command && c.args == args) return true;
    return false;
}

TEST(LirraSrcSettings, ColourBalanceChannelsAreTheControlsAndReachTheCamera) {
    lirra::sim::loadScenario(scenario({camera("SET3", "unbooted")}));
    {
        SourceHarness h("video/x-raw,width=320,height=180");
        g_object_set(h.element(), "camera", "SET3", nullptr);
        ASSERT_TRUE(GST_IS_COLOR_BALANCE(h.element()));
        GstColorBalance* balance = GST_COLOR_BALANCE(h.element());
        EXPECT_EQ(gst_color_balance_get_balance_type(balance), GST_COLOR_BALANCE_HARDWARE);
        std::vector<std::string> labels;
        // Borrowed from the element's channel list, so it is never released here and must not be
        // used after the harness is gone.
        GstColorBalanceChannel* brightness = nullptr;
        for (const GList* l = gst_color_balance_list_channels(balance); l != nullptr; l = l->next) {
            auto* channel = GST_COLOR_BALANCE_CHANNEL(l->data);
            labels.emplace_back(channel->label);
            // The channel label in lower case is the property name: "BRIGHTNESS" leads to
            // "brightness", whose range must equal the channel's.
            std::string property = channel->label;
            for (char& ch : property) ch = static_cast<char>(g_ascii_tolower(ch));
            GParamSpec* param = g_object_class_find_property(G_OBJECT_GET_CLASS(h.element()), property.c_str());
            ASSERT_NE(param, nullptr) << property;
            EXPECT_EQ(channel->min_value, G_PARAM_SPEC_INT(param)->minimum) << property;
            EXPECT_EQ(channel->max_value, G_PARAM_SPEC_INT(param)->maximum) << property;
            if (property == "brightness") brightness = channel;
        }
        EXPECT_EQ(labels, (std::vector<std::string>{"BRIGHTNESS", "CONTRAST", "SATURATION"}));
        ASSERT_NE(brightness, nullptr);

        ASSERT_NE(h.play(), GST_STATE_CHANGE_FAILURE);
        gst_buffer_unref(h.pull());
        gst_color_balance_set_value(balance, brightness, 3);
        EXPECT_EQ(gst_color_balance_get_value(balance, brightness), 3);
        gint property = 0;
        g_object_get(h.element(), "brightness", &property, nullptr);
        EXPECT_EQ(property, 3);
        // The property shows the new value at once, but the command reaches the camera's journal
        // in its own time, so this polls instead of checking once.
        EXPECT_TRUE(waitUntil([] { return journalHas("SET3", "setBrightness", {3}); }));
        // Beyond the range: the nearest end.
        gst_color_balance_set_value(balance, brightness, 1000);
        EXPECT_EQ(gst_color_balance_get_value(balance, brightness), brightness->max_value);
    }
    EXPECT_TRUE(nothingLeftBehind());
}

TEST(LirraSrcSettings, VideoDirectionIsTheOrientationTheCameraIsOpenedWith) {
    lirra::sim::loadScenario(scenario({camera("SET4", "unbooted")}));
    {
        SourceHarness h("video/x-raw,width=320,height=180");
        g_object_set(h.element(), "camera", "SET4", nullptr);
        ASSERT_TRUE(GST_IS_VIDEO_DIRECTION(h.element()));
        // A quarter turn is not one the camera gives: refused, said, kept.
        gst_util_set_object_arg(G_OBJECT(h.element()), "video-direction", "90r");
        GstMessage* warning = gst_bus_timed_pop_filtered(h.bus, 5 * GST_SECOND, GST_MESSAGE_WARNING);
        ASSERT_NE(warning, nullptr);
        EXPECT_EQ(messageText(warning).rfind("video-direction 90r is not one the camera gives", 0), 0u)
            << messageText(warning);
        gst_message_unref(warning);
        EXPECT_EQ(readBack(h.element(), "video-direction"), "identity");

        gst_util_set_object_arg(G_OBJECT(h.element()), "video-direction", "vert");
        // Both properties are views of one setting: "vert" written through the interface's
        // property reads as "flip" here.
        EXPECT_EQ(readBack(h.element(), "orientation"), "flip");
        ASSERT_NE(h.play(), GST_STATE_CHANGE_FAILURE);
        gst_buffer_unref(h.pull());
        const auto pipeline = lirra::sim::startedPipeline("SET4");
        ASSERT_TRUE(pipeline.has_value());
        EXPECT_EQ(pipeline->orientation, 2);  // dai::CameraImageOrientation::VERTICAL_FLIP
    }
    EXPECT_TRUE(nothingLeftBehind());
}

TEST(LirraSrcSettings, ASecondSourceOnACameraOpenInThisProcessSaysSo) {
    lirra::sim::loadScenario(scenario({camera("SET5", "unbooted")}));
    {
        SourceHarness first("video/x-raw,width=320,height=180");
        g_object_set(first.element(), "camera", "SET5", nullptr);
        ASSERT_NE(first.play(), GST_STATE_CHANGE_FAILURE);
        // Waiting for a frame makes sure the first source holds the camera before the second asks
        // for it.
        gst_buffer_unref(first.pull());

        SourceHarness second("video/x-raw,width=320,height=180");
        g_object_set(second.element(), "camera", "SET5", nullptr);
        // The state change itself does not fail; the refusal arrives afterwards as an error from
        // the second source.
        ASSERT_NE(second.play(), GST_STATE_CHANGE_FAILURE);
        EXPECT_EQ(second.error(), "camera SET5 is already open in this process (another lirrasrc streams it)");
        // The first goes on streaming.
        gst_buffer_unref(first.pull());
    }
    EXPECT_TRUE(nothingLeftBehind());
}

}  // namespace

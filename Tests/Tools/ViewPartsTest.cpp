// Parts of 'lirra view' in process: the control panel's table against the
// library's own control table, the picture-to-sensor region mapping, the
// panel's value updates and the frame hub's one-encode-per-frame rule.
#include "ControlPanel.hpp"
#include "ControlSettings.hpp"
#include "FrameHub.hpp"
#include "PictureRegions.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

namespace {

using lirra::ControlRole;
using lirra::kControlFields;
using lirra::tool::Region;
using lirra::tool::pictureToSensorRegion;
namespace view = lirra::tool::view;

const char* selectorOf(lirra::ControlGroup group) {
    for (const auto& f : kControlFields)
        if (f.group == group && f.role == ControlRole::Selector) return f.name;
    return nullptr;
}

TEST(ViewPanel, AgreesWithTheLibraryControlTable) {
    const auto& panel = view::panelControls();
    ASSERT_EQ(panel.size(), lirra::kControlFieldCount);
    for (std::size_t i = 0; i < panel.size(); ++i) {
        const auto& mine = panel[i];
        const auto& lib = kControlFields[i];
        SCOPED_TRACE(lib.name);
        EXPECT_STREQ(mine.name, lib.name);
        EXPECT_EQ(mine.offset, lib.offset);
        EXPECT_EQ(mine.kind == view::PanelKind::Switch, lib.isBool);
        if (lib.rule == lirra::SendRule::Clamp || lib.rule == lirra::SendRule::CodeOrZero) {
            EXPECT_EQ(mine.lo, lib.lo);
            EXPECT_EQ(mine.hi, lib.hi);
        }
        // Codes are choices, clamped numbers are ranges.
        if (lib.rule == lirra::SendRule::CodeOrZero) {
            EXPECT_EQ(mine.kind, view::PanelKind::Choice);
        }
        if (lib.rule == lirra::SendRule::Clamp) {
            EXPECT_EQ(mine.kind, view::PanelKind::Range);
        }
        switch (lib.role) {
            case ControlRole::Selector:
            case ControlRole::Always:
                EXPECT_EQ(mine.enabledBy, nullptr);
                break;
            case ControlRole::WhenSelectorOn:
            case ControlRole::WhenSelectorOff:
                ASSERT_NE(mine.enabledBy, nullptr);
                EXPECT_STREQ(mine.enabledBy, selectorOf(lib.group));
                EXPECT_EQ(mine.enabledWhen, lib.role == ControlRole::WhenSelectorOn);
                break;
        }
    }
}

TEST(ViewPanel, ManualFieldsAreEnabledOnlyWhenTheirAutomaticSwitchIsOff) {
    lirra_controls c;
    std::memset(&c, 0, sizeof c);
    c.auto_exposure = true;
    const auto& exposure = *view::findPanelControl("exposure_us");
    const auto& compensation = *view::findPanelControl("exposure_compensation");
    EXPECT_FALSE(view::panelEnabled(c, exposure));
    EXPECT_TRUE(view::panelEnabled(c, compensation));
    c.auto_exposure = false;
    EXPECT_TRUE(view::panelEnabled(c, exposure));
    EXPECT_FALSE(view::panelEnabled(c, compensation));
    EXPECT_TRUE(view::panelEnabled(c, *view::findPanelControl("brightness")));
}

TEST(ViewPanel, ValuesApplyWholeOrNotAtAll) {
    lirra_controls c;
    std::memset(&c, 0, sizeof c);
    view::applyPanelValues(c, {{"brightness", 4}, {"manual_focus", true}, {"exposure_us", 99999}});
    EXPECT_EQ(c.brightness, 4);
    EXPECT_TRUE(c.manual_focus);
    EXPECT_EQ(c.exposure_us, 99999);  // kept: the library clamps what it sends
    EXPECT_EQ(view::panelValues(c)["manual_focus"], true);

    const lirra_controls before = c;
    const nlohmann::json bad[] = {
        {{"brightness", 1}, {"no_such_control", 1}},
        {{"brightness", "bright"}},
        {{"contrast", 1.5}},
        {{"saturation", 1LL << 40}},
        nlohmann::json::array(),
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.dump());
        EXPECT_THROW(view::applyPanelValues(c, b), std::invalid_argument);
        EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
    }
}

TEST(ViewRegions, PictureRegionsMapToTheSensorWithTheOrientationUndone) {
    const Region picture{0.2, 0.1, 0.3, 0.4};
    const struct {
        int orientation;
        Region sensor;
    } cases[] = {
        {0, {0.2, 0.1, 0.3, 0.4}},  // as delivered
        {1, {0.5, 0.5, 0.3, 0.4}},  // rotated 180
        {2, {0.5, 0.1, 0.3, 0.4}},  // mirrored
        {3, {0.2, 0.5, 0.3, 0.4}},  // flipped
        {7, {0.2, 0.1, 0.3, 0.4}},  // unknown codes: as delivered
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        const Region r = pictureToSensorRegion(c.orientation, picture);
        EXPECT_NEAR(r.x, c.sensor.x, 1e-12);
        EXPECT_NEAR(r.y, c.sensor.y, 1e-12);
        EXPECT_NEAR(r.w, c.sensor.w, 1e-12);
        EXPECT_NEAR(r.h, c.sensor.h, 1e-12);
    }
}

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

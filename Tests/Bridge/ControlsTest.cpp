// Which camera-control commands a pass of the control worker builds, and
// the pixel rectangles of the region commands. The cases are driven by the
// same table of the 22 controls the worker uses.
#include "ControlSettings.hpp"
#include "ControlWorker.hpp"
#include "RegionCommands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using Command = std::pair<std::string, std::vector<long long>>;
using Commands = std::vector<Command>;

// Runs one pass on an empty message and returns the setter calls it recorded, with their
// arguments, so the tests compare order as well as values. `marked` receives the pass's own
// result: whether it added anything to send.
Commands build(const lirra_controls& pending, const lirra_controls& applied, bool first, bool* marked = nullptr) {
    dai::CameraControl message;
    const bool mark = lirra::addChangedControls(message, pending, applied, first);
    if (marked) *marked = mark;
    auto raw = std::dynamic_pointer_cast<dai::RawCameraControl>(message.getRaw());
    return raw->setterCalls;
}

// Automatic exposure, autofocus mode 3, range off, automatic white balance
// mode 1, everything else 0.
lirra_controls baseRecord() {
    // The modes are deliberately not 0: modes out of range are sent as 0, and from a base of 0
    // that fallback could not be told from an untouched value.
    lirra_controls c{};
    c.auto_exposure = true;
    c.af_mode = 3;
    c.awb_mode = 1;
    return c;
}

// The applied record is all zeros, so brightness and its neighbours are equal in both records and
// are sent only because `first` is set. The lens range is off and gets no command, and the manual
// exposure, focus and white balance commands are absent because their automatic counterparts are
// selected.
TEST(ControlPasses, FirstPassSendsEveryGroupInOrder) {
    bool marked = false;
    const auto cmds = build(baseRecord(), lirra_controls{}, true, &marked);
    EXPECT_TRUE(marked);
    const Commands expected = {
        {"setAutoExposureEnable", {}},    {"setAutoExposureCompensation", {0}},
        {"setAutoExposureLock", {0}},     {"setAutoFocusMode", {3}},
        {"setAutoWhiteBalanceMode", {1}}, {"setAutoWhiteBalanceLock", {0}},
        {"setAntiBandingMode", {0}},      {"setSharpness", {0}},
        {"setLumaDenoise", {0}},          {"setChromaDenoise", {0}},
        {"setBrightness", {0}},           {"setContrast", {0}},
        {"setSaturation", {0}},
    };
    EXPECT_EQ(cmds, expected);
}

TEST(ControlPasses, UnchangedRecordSendsNothing) {
    // Starts as true so that the check below proves the pass set it to false.
    bool marked = true;
    EXPECT_TRUE(build(baseRecord(), baseRecord(), false, &marked).empty());
    EXPECT_FALSE(marked);
}

// Each case starts both records from baseRecord: `before` edits the applied one and `change` the
// pending one. A field set only in `before` is therefore back at its base value in `pending`,
// which is how "auto exposure off -> on" works with an empty `change`.
TEST(ControlPasses, SingleChangesSendOnlyTheirGroup) {
    struct Case {
        const char* what;
        void (*change)(lirra_controls&);
        void (*before)(lirra_controls&);
        Commands expected;
    };
    auto none = [](lirra_controls&) {};
    // Two rules run through the table. Modes out of range (focus 7 or -1, white balance 9,
    // anti-banding 4) fall back to 0 and not to the nearest valid mode, while quantities are
    // clamped. Changes are found on the raw values: sharpness 7 -> 9 is sent although both clamp
    // to 4.
    const Case cases[] = {
        {"brightness 0 -> 3", [](lirra_controls& c) { c.brightness = 3; }, none, {{"setBrightness", {3}}}},
        {"compensation while auto stays on",
         [](lirra_controls& c) { c.exposure_compensation = 2; },
         none,
         {{"setAutoExposureCompensation", {2}}, {"setAutoExposureLock", {0}}}},
        {"auto exposure off -> on",
         [](lirra_controls&) {},
         [](lirra_controls& c) { c.auto_exposure = false; },
         {{"setAutoExposureEnable", {}}, {"setAutoExposureCompensation", {0}}, {"setAutoExposureLock", {0}}}},
        {"manual exposure",
         [](lirra_controls& c) {
             // An exposure of 0 is raised to 1 and an ISO of 50 to 100. Both travel in one
             // command, and no automatic exposure command goes with it.
             c.auto_exposure = false;
             c.exposure_us = 0;
             c.iso = 50;
         },
         none,
         {{"setManualExposure", {1, 100}}}},
        {"manual exposure high",
         [](lirra_controls& c) {
             // The upper ends: 50000 is cut to 33000 and 3200 to 1600.
             c.auto_exposure = false;
             c.exposure_us = 50000;
             c.iso = 3200;
         },
         none,
         {{"setManualExposure", {33000, 1600}}}},
        {"af mode 7", [](lirra_controls& c) { c.af_mode = 7; }, none, {{"setAutoFocusMode", {0}}}},
        {"af mode -1", [](lirra_controls& c) { c.af_mode = -1; }, none, {{"setAutoFocusMode", {0}}}},
        {"range on with swapped ends out of range",
         [](lirra_controls& c) {
             // 300 clamps to 255 and -5 to 0, and the ends are then sent in ascending order, as 0,
             // 255. The focus mode is unchanged and is not sent again.
             c.af_lens_range = true;
             c.af_lens_min = 300;
             c.af_lens_max = -5;
         },
         none,
         {{"setAutoFocusLensRange", {0, 255}}}},
        {"range on 200..50",
         [](lirra_controls& c) {
             c.af_lens_range = true;
             c.af_lens_min = 200;
             c.af_lens_max = 50;
         },
         none,
         {{"setAutoFocusLensRange", {50, 200}}}},
        {"range turned off, mode unchanged",
         [](lirra_controls& c) {
             // Turning the range off must undo it on the camera, so the full 0..255 is sent,
             // whatever the two ends still hold.
             c.af_lens_range = false;
             c.af_lens_min = 10;
             c.af_lens_max = 20;
         },
         [](lirra_controls& c) {
             c.af_lens_range = true;
             c.af_lens_min = 10;
             c.af_lens_max = 20;
         },
         {{"setAutoFocusLensRange", {0, 255}}}},
        {"range ends change while on",
         [](lirra_controls& c) {
             // Only the minimum changes, from 10 to 30, but it passes the maximum of 20, so the
             // pair goes out as 20, 30.
             c.af_lens_range = true;
             c.af_lens_min = 30;
             c.af_lens_max = 20;
         },
         [](lirra_controls& c) {
             c.af_lens_range = true;
             c.af_lens_min = 10;
             c.af_lens_max = 20;
         },
         {{"setAutoFocusLensRange", {20, 30}}}},
        {"range ends change while off", [](lirra_controls& c) { c.af_lens_min = 30; }, none, {}},
        {"manual focus off resends mode and range",
         [](lirra_controls& c) {
             // The range is the same in both records, yet it is sent again along with the mode,
             // because leaving manual focus restores the whole automatic group.
             c.af_lens_range = true;
             c.af_lens_min = 5;
             c.af_lens_max = 9;
         },
         [](lirra_controls& c) {
             c.manual_focus = true;
             c.af_lens_range = true;
             c.af_lens_min = 5;
             c.af_lens_max = 9;
         },
         {{"setAutoFocusMode", {3}}, {"setAutoFocusLensRange", {5, 9}}}},
        {"manual focus on",
         [](lirra_controls& c) {
             // The lens position is cut from 300 to 255. Manual focus replaces the mode and range
             // commands.
             c.manual_focus = true;
             c.lens_position = 300;
         },
         none,
         {{"setManualFocus", {255}}}},
        {"awb mode 9",
         [](lirra_controls& c) { c.awb_mode = 9; },
         none,
         {{"setAutoWhiteBalanceMode", {0}}, {"setAutoWhiteBalanceLock", {0}}}},
        {"manual white balance",
         [](lirra_controls& c) {
             // 500 is raised to 1000, and the manual command goes alone, without the automatic
             // mode or lock.
             c.manual_white_balance = true;
             c.white_balance_k = 500;
         },
         none,
         {{"setManualWhiteBalance", {1000}}}},
        {"anti-banding 4", [](lirra_controls& c) { c.anti_banding = 4; }, none, {{"setAntiBandingMode", {0}}}},
        {"sharpness 7 -> 9",
         [](lirra_controls& c) { c.sharpness = 9; },
         [](lirra_controls& c) { c.sharpness = 7; },
         {{"setSharpness", {4}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lirra_controls applied = baseRecord();
        c.before(applied);
        lirra_controls pending = baseRecord();
        c.change(pending);
        // `first` is false here, so only differences between the two records can produce a
        // command.
        EXPECT_EQ(build(pending, applied, false), c.expected);
    }
}

TEST(ControlTable, EveryClampedFieldIsSentWithinItsRange) {
    // For each clamped integer field: below, inside and above its range,
    // with the group's selector set so that the field is the one sent.
    size_t clamped = 0;
    for (const auto& field : lirra::kControlFields) {
        if (field.rule != lirra::SendRule::Clamp) continue;
        ++clamped;
        // Computed as long long, so stepping 1000 beyond a limit cannot overflow before the value
        // is narrowed for the record.
        for (long long raw : {static_cast<long long>(field.lo) - 1000, static_cast<long long>(field.lo),
                              static_cast<long long>(field.hi), static_cast<long long>(field.hi) + 1000}) {
            SCOPED_TRACE(std::string(field.name) + " = " + std::to_string(raw));
            lirra_controls c = baseRecord();
            const auto v = static_cast<std::int32_t>(raw);
            // The table locates a field by its byte offset, so the value is copied in as raw
            // bytes. This needs each clamped field to be a 32-bit integer.
            std::memcpy(reinterpret_cast<unsigned char*>(&c) + field.offset, &v, sizeof v);
            const long long expected = std::min<long long>(std::max<long long>(raw, field.lo), field.hi);
            EXPECT_EQ(lirra::sentControlValue(field, c), expected);
        }
    }
    // These counts keep the loop from passing on an empty or shortened table; adding a control
    // means updating them.
    EXPECT_EQ(clamped, 13u);
    EXPECT_EQ(std::size(lirra::kControlFields), 22u);
}

TEST(ControlTable, RawRecordIsNeverChangedBySending) {
    lirra_controls c{};
    c.auto_exposure = true;
    c.exposure_compensation = -100;
    c.brightness = -50;
    const lirra_controls before = c;
    // A first pass visits every group, so both out-of-range values are really processed before the
    // record is compared.
    build(c, lirra_controls{}, true);
    EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0);
}

TEST(RegionRectangle, FractionsBecomeClampedPixelRectangles) {
    struct Case {
        float x, y, w, h;
        int W, H;
        lirra::PixelRect expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A rectangle starts inside the image, is at least 1 pixel in each direction and never passes
    // the far edge. Fractions of a pixel are dropped: 0.25 of 50 rows is 12.5, giving 12. At x =
    // 0.9 of 100 columns only 10 of the requested 50 fit. NaN counts as 0, infinities go to the
    // nearest limit, and 1e30 shows that huge products are limited before they become integers.
    const Case cases[] = {
        {0.25f, 0.25f, 0.5f, 0.5f, 100, 50, {25, 12, 50, 25}},
        {0.9f, 0.9f, 0.5f, 0.5f, 100, 50, {90, 45, 10, 5}},
        {-0.1f, 1.2f, 0.f, 0.f, 100, 50, {0, 49, 1, 1}},
        {1.0f, 1.0f, 0.3f, 0.3f, 100, 50, {99, 49, 1, 1}},
        {0.1f, 0.1f, 2.0f, 2.0f, 100, 50, {10, 5, 90, 45}},
        {0.5f, 0.5f, 0.0001f, 0.0001f, 100, 50, {50, 25, 1, 1}},
        {nan, nan, nan, nan, 100, 50, {0, 0, 1, 1}},
        {-inf, inf, inf, -inf, 100, 50, {0, 49, 100, 1}},
        {1e30f, -1e30f, 1e30f, 1e30f, 3840, 2160, {3839, 0, 1, 2160}},
        {0.25f, 0.5f, 0.5f, 0.25f, 3840, 2160, {960, 1080, 1920, 540}},
    };
    for (const auto& c : cases) {
        const auto r = lirra::regionRectangle(c.x, c.y, c.w, c.h, c.W, c.H);
        // The trace gives the input fractions, since the four checks below would otherwise not
        // tell which row failed.
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.w) + "," +
                     std::to_string(c.h));
        EXPECT_EQ(r.x, c.expected.x);
        EXPECT_EQ(r.y, c.expected.y);
        EXPECT_EQ(r.width, c.expected.width);
        EXPECT_EQ(r.height, c.expected.height);
    }
}

}  // namespace

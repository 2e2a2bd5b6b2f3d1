// The camera model on its own: which commands it reads, the ranges it
// keeps values in, and how the automatic modes move frame by frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "CameraTestSupport.hpp"

using namespace cameratest;

// A ControlMessage carries a set of commands beside its fields, and apply reads a field only when
// its command is set. Without that rule, a message meant to change one setting would overwrite
// others with whatever its unused fields hold.
TEST(CameraModel, FieldsWithoutTheirCommandBitChangeNothing) {
    CameraModel model;
    ControlMessage m;  // every field set, no command
    m.brightness = 7;
    m.contrast = -4;
    m.expManual.exposureTimeUs = 1000;
    m.expManual.sensitivityIso = 1600;
    m.lensPosition = 10;
    m.wbColorTemp = 2000;
    m.sharpness = 3;
    model.apply(m);
    EXPECT_EQ(model.brightness, 0);
    EXPECT_EQ(model.contrast, 0);
    EXPECT_EQ(model.sharpness, 0);
    EXPECT_FALSE(model.aeManual);
    EXPECT_FALSE(model.manualFocus);
    EXPECT_FALSE(model.wbManual);
    // The automatic modes run here too. With nothing applied they already sit at the scene's
    // needs, so one frame must leave exposure, lens and colour temperature at their starting
    // constants.
    const FrameSettings s = model.nextFrame(30);
    EXPECT_EQ(s.exposureUs, kReferenceExposureUs);
    EXPECT_EQ(s.iso, kReferenceIso);
    EXPECT_EQ(s.lensPosition, kSceneFocusLens);
    EXPECT_EQ(s.colorTemperatureK, kSceneLightK);
}

// Values out of range are clamped, not refused: brightness 50 becomes 10, contrast -50 becomes
// -10, sharpness 9 becomes 4, compensation 12 becomes 9 and 500 K becomes 1000 K. All five
// commands travel in one message, so each clamp must work independently of the others.
TEST(CameraModel, ValuesAreKeptInTheirRanges) {
    CameraModel model;
    ControlMessage m;
    m.set(Command::Brightness);
    m.brightness = 50;
    m.set(Command::Contrast);
    m.contrast = -50;
    m.set(Command::Sharpness);
    m.sharpness = 9;
    m.set(Command::ExposureCompensation);
    m.expCompensation = 12;
    m.set(Command::WbColorTemp);
    m.wbColorTemp = 500;
    model.apply(m);
    EXPECT_EQ(model.brightness, 10);
    EXPECT_EQ(model.contrast, -10);
    EXPECT_EQ(model.sharpness, 4);
    EXPECT_EQ(model.expComp, 9);
    EXPECT_EQ(model.nextFrame(30).colorTemperatureK, 1000);
}

TEST(CameraModel, TheFramePeriodLimitsTheExposureTimeAndIsoMakesUpTheRest) {
    CameraModel model;
    // The region below is given in sensor pixels, so the model needs the sensor's size before the
    // message is applied; without a size the region is not read.
    model.sensorWidth = 3840;
    model.sensorHeight = 2160;
    ControlMessage dark;  // the black bar: the most light the metering asks for
    dark.set(Command::AeRegion);
    dark.aeRegion = Region{3400, 200, 400, 800, 1};
    model.apply(dark);
    FrameSettings s;
    // Automatic exposure approaches its target over several frames, so only the last of the thirty
    // is checked. At 60 fps the period is 1000000 / 60, rounded to 16667 us; gain has to supply
    // whatever light that time cannot.
    for (int i = 0; i < 30; ++i) s = model.nextFrame(60);
    EXPECT_EQ(s.exposureUs, 16667);  // 1/60 s
    EXPECT_EQ(s.iso, 1600);          // the sensor's most
}

// The lock comes before any frame is drawn, so the values held are the model's starting ones.
// Compensation sent during the lock is stored but must not move the exposure until the lock is
// released.
TEST(CameraModel, ExposureLockHoldsTheLastAutomaticValues) {
    CameraModel model;
    ControlMessage lock;
    lock.set(Command::AeLock);
    lock.aeLockMode = true;
    model.apply(lock);
    ControlMessage brighter;
    brighter.set(Command::ExposureCompensation);
    brighter.expCompensation = 6;
    model.apply(brighter);
    for (int i = 0; i < 5; ++i) {
        const FrameSettings s = model.nextFrame(30);
        EXPECT_EQ(s.exposureUs, kReferenceExposureUs);
        EXPECT_EQ(s.iso, kReferenceIso);
    }
    lock.aeLockMode = false;
    model.apply(lock);
    // The first frame after the unlock must already be brighter, which shows that the stored +6
    // was kept. Only the direction is checked, as the exposure need not reach its target in one
    // frame.
    EXPECT_GT(exposureProduct(model.nextFrame(30)), static_cast<double>(kReferenceExposureUs) * kReferenceIso);
}

TEST(CameraModel, AnAutofocusTriggerSweepsToTheFarEndOfTheRangeAndBack) {
    CameraModel model;
    ControlMessage af;
    af.set(Command::AfMode);
    af.autoFocusMode = AutoFocusMode::Auto;
    af.set(Command::AfLensRange);
    af.lensPosAutoInfinity = 200;  // either order
    af.lensPosAutoMacro = 50;
    af.set(Command::AfTrigger);
    model.apply(af);
    EXPECT_EQ(model.afTriggers, 1);
    // The way out covers 100 positions in four steps of 25. The way back covers them in three
    // steps of 33.3, rounded to 83 and 117 before reaching 150. The last two frames show that the
    // lens then rests.
    std::vector<int> lens;
    for (int i = 0; i < 9; ++i) lens.push_back(model.nextFrame(30).lensPosition);
    // From 150 the far end of 50..200 is 50: four frames there, three back.
    EXPECT_EQ(lens, (std::vector<int>{125, 100, 75, 50, 83, 117, 150, 150, 150}));

    ControlMessage manualLens;
    manualLens.set(Command::MoveLensRaw);
    // 0.5 x 255 is 127.5, which rounds to position 128. The raw value reported is worked out from
    // that whole position, so it is 128/255 and not the 0.5 sent.
    manualLens.lensPositionRaw = 0.5f;
    model.apply(manualLens);
    const FrameSettings s = model.nextFrame(30);
    EXPECT_EQ(s.lensPosition, 128);
    EXPECT_FLOAT_EQ(s.lensPositionRaw, 128.0f / 255.0f);
    ControlMessage trigger;  // a trigger in manual focus is ignored
    trigger.set(Command::AfTrigger);
    model.apply(trigger);
    EXPECT_EQ(model.afTriggers, 1);
    EXPECT_EQ(model.nextFrame(30).lensPosition, 128);
}

TEST(CameraModel, WhiteBalanceModesAndLock) {
    CameraModel model;
    const struct {
        AutoWhiteBalanceMode mode;
        int kelvin;
    } presets[] = {{AutoWhiteBalanceMode::Incandescent, 2800},
                   {AutoWhiteBalanceMode::Fluorescent, 4000},
                   {AutoWhiteBalanceMode::WarmFluorescent, 3000},
                   {AutoWhiteBalanceMode::Daylight, 5500},
                   {AutoWhiteBalanceMode::CloudyDaylight, 6500},
                   {AutoWhiteBalanceMode::Twilight, 8000},
                   {AutoWhiteBalanceMode::Shade, 7500}};
    // One model goes through all the presets, and each must show on the very next frame instead of
    // being approached in steps. Shade comes last, so 7500 K is the temperature that the checks
    // after the loop expect to be held.
    for (const auto& p : presets) {
        ControlMessage m;
        m.set(Command::AwbMode);
        m.awbMode = p.mode;
        model.apply(m);
        EXPECT_EQ(model.nextFrame(30).colorTemperatureK, p.kelvin);
    }
    // Off and the lock both hold the last temperature.
    ControlMessage off;
    off.set(Command::AwbMode);
    off.awbMode = AutoWhiteBalanceMode::Off;
    model.apply(off);
    EXPECT_EQ(model.nextFrame(30).colorTemperatureK, 7500);
    ControlMessage locked;
    locked.set(Command::AwbMode);
    locked.awbMode = AutoWhiteBalanceMode::Auto;
    // Auto and the lock arrive in the same message, and the lock must win: otherwise this frame
    // would already drift away from 7500 K.
    locked.set(Command::AwbLock);
    locked.awbLockMode = true;
    model.apply(locked);
    EXPECT_EQ(model.nextFrame(30).colorTemperatureK, 7500);
    locked.awbLockMode = false;
    model.apply(locked);
    EXPECT_LT(model.nextFrame(30).colorTemperatureK, 7500);  // on its way to the scene's light
}

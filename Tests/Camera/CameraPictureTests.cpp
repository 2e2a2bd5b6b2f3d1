// The picture answers the camera's settings: exposure x ISO, noise, focus,
// white balance, sharpness, denoise, and automatic modes that converge.
// Pictures are 960 x 540 from a 4K sensor; the scene is sharp at lens
// position 150 and lit at 5000 K.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "CameraTestSupport.hpp"

using namespace cameratest;

namespace {

class Pictures : public ::testing::Test {
protected:
    void SetUp() override { camera.setFormat(hdStream()); }

    // The first frame captured after the message was taken in.
    Picture frameAfter(const ControlMessage& m) {
        camera.apply(m);
        return next();
    }
    Picture next() { return draw(renderer, camera.next()); }

    Camera camera;
    FrameRenderer renderer;
};

// Pixels around the green/magenta edge whose luma lies clearly between the
// two bars' levels: 0..2 for a sharp edge, tens when blurred.
int edgeWidth(const Picture& f) {
    const double hi = patch(f, barX(3), kRow).mean, lo = patch(f, barX(4), kRow).mean;
    int n = 0;
    for (int x = kGreenMagenta - 100; x < kGreenMagenta + 100; ++x) {
        const int v = f.luma(x, kRow);
        n += v < hi - 8 && v > lo + 8;
    }
    return n;
}

// How far the brightest pixel next to the edge rises above the green bar.
int overshoot(const Picture& f) {
    int top = 0;
    for (int x = kGreenMagenta - 6; x < kGreenMagenta; ++x) top = std::max(top, f.luma(x, kRow));
    return top - static_cast<int>(std::lround(patch(f, barX(3), kRow).mean));
}

}  // namespace

TEST_F(Pictures, ExposureTimesIsoSetsTheBrightnessAndWhiteClips) {
    const Picture reference = frameAfter(manual(20000, 400));
    const Picture dark = frameAfter(manual(5000, 400));
    const Picture bright = frameAfter(manual(20000, 1600));
    const Picture sameProduct = frameAfter(manual(10000, 800));

    const double green = patch(reference, barX(3), kRow).mean;
    EXPECT_NEAR(green, 145, 1.5);  // the reference shows the scene as designed
    EXPECT_LT(patch(dark, barX(3), kRow).mean, green - 30);
    EXPECT_GT(patch(bright, barX(3), kRow).mean, green + 30);
    // White and yellow clip at the top of the video range.
    EXPECT_NEAR(patch(bright, barX(0), kRow).mean, 235, 1);
    EXPECT_NEAR(patch(bright, barX(1), kRow).mean, 235, 1);
    // Only the product of time and sensitivity counts for the brightness.
    EXPECT_NEAR(patch(sameProduct, barX(3), kRow).mean, green, 1.5);
}

TEST_F(Pictures, NoiseRisesWithIsoAndDenoiseCutsIt) {
    // The black bar: the same level at any exposure, so only grain differs.
    const Picture low = frameAfter(manual(33000, 100));
    const Picture high = frameAfter(manual(5000, 1600));
    ControlMessage lumaDn;
    lumaDn.set(Command::LumaDenoise);
    lumaDn.lumaDenoise = 4;
    const Picture lumaDenoised = frameAfter(lumaDn);
    ControlMessage chromaDn;
    chromaDn.set(Command::ChromaDenoise);
    chromaDn.chromaDenoise = 4;
    const Picture chromaDenoised = frameAfter(chromaDn);

    const double lowSigma = patch(low, barX(7), kRow).sigma, highSigma = patch(high, barX(7), kRow).sigma;
    EXPECT_GT(highSigma, 3 * lowSigma);
    EXPECT_GT(highSigma, 4.0);
    EXPECT_LT(patch(lumaDenoised, barX(7), kRow).sigma, highSigma / 2);
    const double chromaNoise = patch(high, barX(7), kRow, 1).sigma;
    EXPECT_GT(chromaNoise, 2.0);
    EXPECT_LT(patch(chromaDenoised, barX(7), kRow, 1).sigma, chromaNoise / 2);
    // Luma denoise leaves chroma grain alone.
    EXPECT_NEAR(patch(lumaDenoised, barX(7), kRow, 1).sigma, chromaNoise, 0.3);
}

TEST_F(Pictures, FarFromFocusBlursAndSharpnessAddsOvershoot) {
    camera.apply(manual(33000, 100));  // little grain
    const Picture sharp = frameAfter(manualFocus(150));
    const Picture blurred = frameAfter(manualFocus(30));
    EXPECT_LE(edgeWidth(sharp), 2);
    EXPECT_GT(edgeWidth(blurred), 12);

    ControlMessage soft = manualFocus(150);
    soft.set(Command::Sharpness);
    soft.sharpness = 0;
    ControlMessage crisp;
    crisp.set(Command::Sharpness);
    crisp.sharpness = 4;
    const Picture plain = frameAfter(soft);
    const Picture sharpened = frameAfter(crisp);
    EXPECT_LE(overshoot(plain), 3);
    EXPECT_GE(overshoot(sharpened), 10);
}

TEST_F(Pictures, WhiteBalanceAgainstTheSceneLightTints) {
    // On the white bar: U above 128 is bluer, V above 128 redder.
    const struct {
        std::uint16_t kelvin;
        int uSign;  // expected sign of U - 128 (V moves the other way)
    } cases[] = {{5000, 0}, {2800, +1}, {3500, +1}, {9000, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kelvin);
        const Picture f = frameAfter(manualWhiteBalance(c.kelvin));
        EXPECT_EQ(f.settings.colorTemperatureK, c.kelvin);
        const double u = patch(f, barX(0), kRow, 1).mean - 128;
        const double v = patch(f, barX(0), kRow, 2).mean - 128;
        if (c.uSign == 0) {
            EXPECT_NEAR(u, 0, 1.5);
            EXPECT_NEAR(v, 0, 1.5);
        } else {
            EXPECT_GT(u * c.uSign, 8);
            EXPECT_LT(v * c.uSign, -8);
        }
    }
}

TEST_F(Pictures, AutomaticModesConvergeOverAFewFrames) {
    ControlMessage start = manual(2000, 100);
    start.set(Command::WbColorTemp);
    start.wbColorTemp = 2800;
    start.set(Command::MoveLens);
    start.lensPosition = 30;
    frameAfter(start);

    ControlMessage automatic;
    automatic.set(Command::AeAuto);
    automatic.set(Command::AwbMode);
    automatic.awbMode = AutoWhiteBalanceMode::Auto;
    automatic.set(Command::AfMode);
    automatic.autoFocusMode = AutoFocusMode::ContinuousVideo;
    std::vector<Picture> frames{frameAfter(automatic)};
    while (frames.size() < 25) frames.push_back(next());
    const FrameSettings& first = frames.front().settings;
    // Not there at once, but moving towards the scene's needs every frame...
    EXPECT_LT(exposureProduct(first), 20000.0 * 400 * 0.9);
    EXPECT_GT(exposureProduct(first), 2000.0 * 100);
    EXPECT_LT(first.colorTemperatureK, 4900);
    EXPECT_LT(first.lensPosition, 140);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const FrameSettings& now = frames[i].settings;
        const FrameSettings& before = frames[i - 1].settings;
        EXPECT_GE(exposureProduct(now), exposureProduct(before) * 0.999) << i;
        EXPECT_GE(now.colorTemperatureK, before.colorTemperatureK) << i;
        EXPECT_GE(now.lensPosition, before.lensPosition) << i;
    }
    // ...and holding still once there.
    const Picture& last = frames.back();
    EXPECT_EQ(last.settings.exposureUs, 20000);
    EXPECT_EQ(last.settings.iso, 400);
    EXPECT_EQ(last.settings.colorTemperatureK, 5000);
    EXPECT_EQ(last.settings.lensPosition, 150);
    EXPECT_NEAR(patch(last, barX(3), kRow).mean, 145, 1.5);
    EXPECT_LE(edgeWidth(last), 2);
}

TEST_F(Pictures, ExposureRegionMetersTheAutomaticExposure) {
    // Sensor pixels of the 4K sensor; the white bar is x 0..480, the black
    // bar x 3360..3840, both above y 1620.
    bool still = false;
    auto settled = [&](std::uint16_t x) {
        ControlMessage region;
        region.set(Command::AeRegion);
        region.aeRegion = Region{x, 200, 400, 800, 1};
        Picture f = frameAfter(region);
        still = false;
        for (int i = 0; i < 60 && !(still && i > 3); ++i) {
            Picture n = next();
            still = n.settings.exposureUs == f.settings.exposureUs && n.settings.iso == f.settings.iso;
            f = std::move(n);
        }
        return f;
    };
    const double reference = 20000.0 * 400;

    const Picture onWhite = settled(40);
    ASSERT_TRUE(still) << "exposure did not settle";
    EXPECT_LT(exposureProduct(onWhite.settings), reference * 0.6);
    EXPECT_LT(patch(onWhite, barX(3), kRow).mean, 145 - 15);

    const Picture onBlack = settled(3400);
    ASSERT_TRUE(still) << "exposure did not settle";
    EXPECT_GT(exposureProduct(onBlack.settings), reference * 2);
    EXPECT_GT(patch(onBlack, barX(3), kRow).mean, 145 + 15);
}

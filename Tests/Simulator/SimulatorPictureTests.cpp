// The simulated picture answers the camera's settings: exposure x ISO,
// noise, focus, white balance, sharpness, denoise, and automatic modes that
// converge. Pictures are 960 x 540 (4K sensor, ISP 1/4); the scene is sharp
// at lens position 150 and lit at 5000 K.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "SimTestSupport.hpp"

using namespace std::chrono_literals;
using simtest::nextFrame;
using simtest::oneCamera;

namespace {

constexpr int kW = 960, kH = 540;
constexpr int kRow = kH / 2;        // a row through the bars, clear of the counter
constexpr int kGreenMagenta = 480;  // x of the edge between bar 3 and bar 4

int barX(int i) {
    return i * kW / 8 + kW / 16;
}

class Picture : public ::testing::Test {
 protected:
    void SetUp() override {
        unsetenv("LIRRA_SIM_SCENARIO");
        lirra::sim::loadScenario(oneCamera("booted"));
        auto devs = dai::XLinkConnection::getAllConnectedDevices(X_LINK_BOOTED, true, X_LINK_MYRIAD_X);
        ASSERT_EQ(devs.size(), 1u);
        device = std::make_unique<dai::Device>(pipeline.pipeline, devs[0], dai::UsbSpeed::SUPER_PLUS);
        video = device->getOutputQueue("video", 1, false);
        control = device->getInputQueue("control");
    }
    void TearDown() override {
        video.reset();
        control.reset();
        device.reset();
        lirra::sim::reset();
    }

    // The first frame captured after the message was applied: the queue's
    // writer hands it to the camera after send() returns, and the journal
    // waits for that hand-over.
    std::shared_ptr<dai::ImgFrame> frameAfter(dai::CameraControl c) {
        control->send(c);
        lirra::sim::controlJournal(device->getMxId());
        const auto sent = std::chrono::steady_clock::now();
        while(true) {
            auto f = nextFrame(video);
            if(!f || f->getTimestamp() > sent) return f;
        }
    }

    simtest::TestPipeline pipeline{30.f, 1, 4};
    std::unique_ptr<dai::Device> device;
    std::shared_ptr<dai::DataOutputQueue> video;
    std::shared_ptr<dai::DataInputQueue> control;
};

int luma(const dai::ImgFrame& f, int x, int y) {
    return f.getData()[static_cast<std::size_t>(y) * f.getWidth() + x];
}

// Mean and standard deviation of a 32 x 16 patch centred on x, y: of the
// luma (plane 0), the blue-difference (1) or the red-difference chroma (2).
struct Stats {
    double mean = 0, sigma = 0;
};
Stats patch(const dai::ImgFrame& f, int x, int y, int plane = 0) {
    const auto& d = f.getData();
    const std::size_t w = f.getWidth(), uvBase = w * f.getHeight();
    double sum = 0, sq = 0;
    int n = 0;
    for(int dy = -8; dy < 8; ++dy) {
        for(int dx = -16; dx < 16; ++dx) {
            const int px = x + dx, py = y + dy;
            const double v =
                plane == 0 ? d[static_cast<std::size_t>(py) * w + px] : d[uvBase + static_cast<std::size_t>(py / 2) * w + (px & ~1) + (plane == 2 ? 1 : 0)];
            sum += v;
            sq += v * v;
            ++n;
        }
    }
    Stats s;
    s.mean = sum / n;
    s.sigma = std::sqrt(std::max(0.0, sq / n - s.mean * s.mean));
    return s;
}

// Pixels around the green/magenta edge whose luma lies clearly between the
// two bars' levels: 0..2 for a sharp edge, tens when blurred.
int edgeWidth(const dai::ImgFrame& f) {
    const double hi = patch(f, barX(3), kRow).mean, lo = patch(f, barX(4), kRow).mean;
    int n = 0;
    for(int x = kGreenMagenta - 100; x < kGreenMagenta + 100; ++x) {
        const int v = luma(f, x, kRow);
        n += v < hi - 8 && v > lo + 8;
    }
    return n;
}

// How far the brightest pixel next to the edge rises above the green bar.
int overshoot(const dai::ImgFrame& f) {
    int top = 0;
    for(int x = kGreenMagenta - 6; x < kGreenMagenta; ++x) top = std::max(top, luma(f, x, kRow));
    return top - static_cast<int>(std::lround(patch(f, barX(3), kRow).mean));
}

dai::CameraControl manual(int exposureUs, int iso) {
    dai::CameraControl c;
    c.setManualExposure(static_cast<std::uint32_t>(exposureUs), static_cast<std::uint32_t>(iso));
    return c;
}

}  // namespace

TEST_F(Picture, ExposureTimesIsoSetsTheBrightnessAndWhiteClips) {
    auto reference = frameAfter(manual(20000, 400));
    auto dark = frameAfter(manual(5000, 400));
    auto bright = frameAfter(manual(20000, 1600));
    auto sameProduct = frameAfter(manual(10000, 800));
    ASSERT_TRUE(reference && dark && bright && sameProduct);

    const double green = patch(*reference, barX(3), kRow).mean;
    EXPECT_NEAR(green, 145, 1.5);  // the reference shows the scene as designed
    EXPECT_LT(patch(*dark, barX(3), kRow).mean, green - 30);
    EXPECT_GT(patch(*bright, barX(3), kRow).mean, green + 30);
    // White and yellow clip at the top of the video range.
    EXPECT_NEAR(patch(*bright, barX(0), kRow).mean, 235, 1);
    EXPECT_NEAR(patch(*bright, barX(1), kRow).mean, 235, 1);
    // Only the product of time and sensitivity counts for the brightness.
    EXPECT_NEAR(patch(*sameProduct, barX(3), kRow).mean, green, 1.5);
}

TEST_F(Picture, NoiseRisesWithIsoAndDenoiseCutsIt) {
    // The black bar: the same level at any exposure, so only grain differs.
    auto low = frameAfter(manual(33000, 100));
    auto high = frameAfter(manual(5000, 1600));
    dai::CameraControl lumaDn;
    lumaDn.setLumaDenoise(4);
    auto lumaDenoised = frameAfter(lumaDn);
    dai::CameraControl chromaDn;
    chromaDn.setChromaDenoise(4);
    auto chromaDenoised = frameAfter(chromaDn);
    ASSERT_TRUE(low && high && lumaDenoised && chromaDenoised);

    const double lowSigma = patch(*low, barX(7), kRow).sigma, highSigma = patch(*high, barX(7), kRow).sigma;
    EXPECT_GT(highSigma, 3 * lowSigma);
    EXPECT_GT(highSigma, 4.0);
    EXPECT_LT(patch(*lumaDenoised, barX(7), kRow).sigma, highSigma / 2);
    const double chromaNoise = patch(*high, barX(7), kRow, 1).sigma;
    EXPECT_GT(chromaNoise, 2.0);
    EXPECT_LT(patch(*chromaDenoised, barX(7), kRow, 1).sigma, chromaNoise / 2);
    // Luma denoise leaves chroma grain alone.
    EXPECT_NEAR(patch(*lumaDenoised, barX(7), kRow, 1).sigma, chromaNoise, 0.3);
}

TEST_F(Picture, FarFromFocusBlursAndSharpnessAddsOvershoot) {
    control->send(manual(33000, 100));  // little grain
    dai::CameraControl focused;
    focused.setManualFocus(150);
    dai::CameraControl far;
    far.setManualFocus(30);
    auto sharp = frameAfter(focused);
    auto blurred = frameAfter(far);
    ASSERT_TRUE(sharp && blurred);
    EXPECT_LE(edgeWidth(*sharp), 2);
    EXPECT_GT(edgeWidth(*blurred), 12);

    dai::CameraControl soft;
    soft.setManualFocus(150).setSharpness(0);
    dai::CameraControl crisp;
    crisp.setSharpness(4);
    auto plain = frameAfter(soft);
    auto sharpened = frameAfter(crisp);
    ASSERT_TRUE(plain && sharpened);
    EXPECT_LE(overshoot(*plain), 3);
    EXPECT_GE(overshoot(*sharpened), 10);
}

TEST_F(Picture, WhiteBalanceAgainstTheSceneLightTints) {
    // On the white bar: U above 128 is bluer, V above 128 redder.
    const struct {
        int kelvin;
        int uSign;  // expected sign of U - 128 (V moves the other way)
    } cases[] = {{5000, 0}, {2800, +1}, {3500, +1}, {9000, -1}};
    for(const auto& c : cases) {
        SCOPED_TRACE(c.kelvin);
        dai::CameraControl wb;
        wb.setManualWhiteBalance(c.kelvin);
        auto f = frameAfter(wb);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->getColorTemperature(), c.kelvin);
        const double u = patch(*f, barX(0), kRow, 1).mean - 128;
        const double v = patch(*f, barX(0), kRow, 2).mean - 128;
        if(c.uSign == 0) {
            EXPECT_NEAR(u, 0, 1.5);
            EXPECT_NEAR(v, 0, 1.5);
        } else {
            EXPECT_GT(u * c.uSign, 8);
            EXPECT_LT(v * c.uSign, -8);
        }
    }
}

TEST_F(Picture, AutomaticModesConvergeOverAFewFrames) {
    dai::CameraControl start = manual(2000, 100);
    start.setManualWhiteBalance(2800).setManualFocus(30);
    ASSERT_NE(frameAfter(start), nullptr);

    dai::CameraControl automatic;
    automatic.setAutoExposureEnable()
        .setAutoWhiteBalanceMode(dai::CameraControl::AutoWhiteBalanceMode::AUTO)
        .setAutoFocusMode(dai::CameraControl::AutoFocusMode::CONTINUOUS_VIDEO);
    auto first = frameAfter(automatic);
    ASSERT_NE(first, nullptr);
    std::vector<std::shared_ptr<dai::ImgFrame>> frames{first};
    while(frames.size() < 25) {
        auto f = nextFrame(video);
        ASSERT_NE(f, nullptr);
        frames.push_back(f);
    }
    auto product = [](const dai::ImgFrame& f) { return static_cast<double>(f.getExposureTime().count()) * f.getSensitivity(); };
    // Not there at once, but moving towards the scene's needs every frame...
    EXPECT_LT(product(*first), 20000.0 * 400 * 0.9);
    EXPECT_GT(product(*first), 2000.0 * 100);
    EXPECT_LT(first->getColorTemperature(), 4900);
    EXPECT_LT(first->getLensPosition(), 140);
    for(std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GE(product(*frames[i]), product(*frames[i - 1]) * 0.999) << i;
        EXPECT_GE(frames[i]->getColorTemperature(), frames[i - 1]->getColorTemperature()) << i;
        EXPECT_GE(frames[i]->getLensPosition(), frames[i - 1]->getLensPosition()) << i;
    }
    // ...and holding still once there.
    const auto& last = *frames.back();
    EXPECT_EQ(last.getExposureTime(), std::chrono::microseconds(20000));
    EXPECT_EQ(last.getSensitivity(), 400);
    EXPECT_EQ(last.getColorTemperature(), 5000);
    EXPECT_EQ(last.getLensPosition(), 150);
    EXPECT_NEAR(patch(last, barX(3), kRow).mean, 145, 1.5);
    EXPECT_LE(edgeWidth(last), 2);
}

TEST_F(Picture, ExposureRegionMetersTheAutomaticExposure) {
    // Sensor pixels of the 4K sensor; the white bar is x 0..480, the black
    // bar x 3360..3840, both above y 1620.
    auto settled = [&](std::uint16_t x) -> std::shared_ptr<dai::ImgFrame> {
        dai::CameraControl region;
        region.setAutoExposureRegion(x, 200, 400, 800);
        auto f = frameAfter(region);
        for(int i = 0; f && i < 60; ++i) {
            auto n = nextFrame(video);
            if(!n) return nullptr;
            const bool still = n->getExposureTime() == f->getExposureTime() && n->getSensitivity() == f->getSensitivity();
            f = n;
            if(still && i > 2) return f;
        }
        return nullptr;
    };
    auto product = [](const dai::ImgFrame& f) { return static_cast<double>(f.getExposureTime().count()) * f.getSensitivity(); };
    const double reference = 20000.0 * 400;

    auto onWhite = settled(40);
    ASSERT_NE(onWhite, nullptr) << "exposure did not settle";
    EXPECT_LT(product(*onWhite), reference * 0.6);
    EXPECT_LT(patch(*onWhite, barX(3), kRow).mean, 145 - 15);

    auto onBlack = settled(3400);
    ASSERT_NE(onBlack, nullptr) << "exposure did not settle";
    EXPECT_GT(product(*onBlack), reference * 2);
    EXPECT_GT(patch(*onBlack, barX(3), kRow).mean, 145 + 15);
}

// The picture and the metadata the simulated depthai-core hands out are the
// camera unit's (lirra/camera, whose own tests cover how the picture answers
// the settings): the stand-in converts the control messages, the camera
// node's settings and the frames without changing them. Pictures are
// 960 x 540 (4K sensor, ISP 1/4).
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>

#include "SimTestSupport.hpp"
#include "lirra/camera/Renderer.hpp"
#include "../Support/Psnr.hpp"

using namespace std::chrono_literals;
using simtest::nextFrame;
using simtest::oneCamera;

namespace {

using lirra::test::psnr;

class Picture : public ::testing::Test {
 protected:
    void SetUp() override {
        unsetenv("LIRRA_SIM_SCENARIO");
        lirra::sim::loadScenario(oneCamera("booted"));
    }
    void TearDown() override {
        video.reset();
        control.reset();
        device.reset();
        lirra::sim::reset();
    }

    void open(dai::CameraImageOrientation orientation = dai::CameraImageOrientation::NORMAL, bool mjpeg = false) {
        pipeline = std::make_unique<simtest::TestPipeline>(30.f, 1, 4, orientation, mjpeg);
        auto devs = dai::XLinkConnection::getAllConnectedDevices(X_LINK_BOOTED, true, X_LINK_MYRIAD_X);
        ASSERT_EQ(devs.size(), 1u);
        device = std::make_unique<dai::Device>(pipeline->pipeline, devs[0], dai::UsbSpeed::SUPER_PLUS);
        video = device->getOutputQueue("video", 1, false);
        control = device->getInputQueue("control");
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

    // A frame some frames later, drawn into a buffer the stream had used.
    std::shared_ptr<dai::ImgFrame> laterFrame(const dai::ImgFrame& after, long long frames) {
        std::shared_ptr<dai::ImgFrame> f;
        while((f = nextFrame(video)) && f->getSequenceNum() < after.getSequenceNum() + frames) {
        }
        return f;
    }

    std::unique_ptr<simtest::TestPipeline> pipeline;
    std::unique_ptr<dai::Device> device;
    std::shared_ptr<dai::DataOutputQueue> video;
    std::shared_ptr<dai::DataInputQueue> control;
};

// The camera unit's own drawing of a frame's picture.
std::vector<std::uint8_t> cameraPicture(const lirra::camera::PictureSettings& s, const dai::ImgFrame& f) {
    lirra::camera::FrameRenderer renderer;
    lirra::camera::Canvas canvas;
    std::vector<std::uint8_t> nv12;
    const auto layout = renderer.render(s, f.getSequenceNum(), nv12, canvas);
    EXPECT_EQ(static_cast<unsigned>(layout.width), f.getWidth());
    EXPECT_EQ(static_cast<unsigned>(layout.height), f.getHeight());
    return nv12;
}

// Mean luma of a 32 x 16 patch centred on x, y (the picture carries grain).
double lumaMean(const dai::ImgFrame& f, int x, int y) {
    double sum = 0;
    for(int dy = -8; dy < 8; ++dy) {
        for(int dx = -16; dx < 16; ++dx) sum += f.getData()[static_cast<std::size_t>(y + dy) * f.getWidth() + x + dx];
    }
    return sum / (32 * 16);
}

}  // namespace

TEST_F(Picture, FramesCarryTheCameraUnitsPictureAndSettings) {
    open();
    dai::CameraControl c;
    c.setManualExposure(10000, 800).setManualFocus(120).setManualWhiteBalance(4000);
    c.setBrightness(3).setContrast(-2).setSaturation(4).setSharpness(2).setLumaDenoise(1).setChromaDenoise(3);
    auto first = frameAfter(c);
    ASSERT_NE(first, nullptr);
    auto f = laterFrame(*first, 8);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->getExposureTime(), std::chrono::microseconds(10000));
    EXPECT_EQ(f->getSensitivity(), 800);
    EXPECT_EQ(f->getLensPosition(), 120);
    EXPECT_FLOAT_EQ(f->getLensPositionRaw(), 120.0f / 255.0f);
    EXPECT_EQ(f->getColorTemperature(), 4000);

    lirra::camera::PictureSettings s;
    s.width = 960;
    s.height = 540;
    s.exposureUs = 10000;
    s.iso = 800;
    s.lensPosition = 120;
    s.whiteBalanceK = 4000;
    s.brightness = 3;
    s.contrast = -2;
    s.saturation = 4;
    s.sharpness = 2;
    s.lumaDenoise = 1;
    s.chromaDenoise = 3;
    EXPECT_TRUE(cameraPicture(s, *f) == f->getData());
}

// Through the encoder's MJPEG preset a frame is one JPEG file (type
// BITSTREAM, the picture's size) that decodes to within 35 dB of the camera
// unit's picture, luma and chroma.
TEST_F(Picture, AnEncodedFrameIsTheCameraUnitsPictureAsJpeg) {
    open(dai::CameraImageOrientation::NORMAL, true);
    dai::CameraControl c;
    c.setManualExposure(10000, 800).setManualFocus(120).setManualWhiteBalance(4000);
    auto first = frameAfter(c);
    ASSERT_NE(first, nullptr);
    auto f = laterFrame(*first, 8);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->getType(), dai::RawImgFrame::Type::BITSTREAM);
    EXPECT_EQ(f->getWidth(), 960u);
    EXPECT_EQ(f->getHeight(), 540u);
    EXPECT_EQ(f->getExposureTime(), std::chrono::microseconds(10000));

    lirra::camera::PictureSettings s;
    s.width = 960;
    s.height = 540;
    s.exposureUs = 10000;
    s.iso = 800;
    s.lensPosition = 120;
    s.whiteBalanceK = 4000;
    const std::vector<std::uint8_t> picture = cameraPicture(s, *f);
    const std::vector<std::uint8_t>& jpeg = f->getData();
    ASSERT_LT(jpeg.size(), picture.size() / 4);
    tjhandle d = tjInitDecompress();
    int w = 0, h = 0, sub = -1, colorspace = -1;
    ASSERT_EQ(tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &w, &h, &sub, &colorspace), 0);
    ASSERT_EQ(w, 960);
    ASSERT_EQ(h, 540);
    const std::size_t luma = 960 * 540, chroma = luma / 4;
    std::vector<std::uint8_t> y(luma), u(chroma), v(chroma);
    unsigned char* planes[3] = {y.data(), u.data(), v.data()};
    int strides[3] = {960, 480, 480};
    ASSERT_EQ(tjDecompressToYUVPlanes(d, jpeg.data(), jpeg.size(), planes, w, strides, h, 0), 0);
    tjDestroy(d);
    std::vector<std::uint8_t> su(chroma), sv(chroma);
    for(std::size_t i = 0; i < chroma; ++i) {
        su[i] = picture[luma + 2 * i];
        sv[i] = picture[luma + 2 * i + 1];
    }
    EXPECT_GE(psnr(picture.data(), y.data(), luma), 35.0);
    EXPECT_GE(psnr(su.data(), u.data(), chroma), 35.0);
    EXPECT_GE(psnr(sv.data(), v.data(), chroma), 35.0);
}

TEST_F(Picture, TheOrientationReachesTheCamera) {
    open(dai::CameraImageOrientation::ROTATE_180_DEG);
    auto first = nextFrame(video);
    ASSERT_NE(first, nullptr);
    auto f = laterFrame(*first, 8);
    ASSERT_NE(f, nullptr);
    // The automatic modes start settled on the scene.
    lirra::camera::PictureSettings s;
    s.width = 960;
    s.height = 540;
    s.orientation = lirra::camera::Orientation::Rotate180;
    s.exposureUs = static_cast<int>(f->getExposureTime().count());
    s.iso = f->getSensitivity();
    s.lensPosition = f->getLensPosition();
    s.whiteBalanceK = f->getColorTemperature();
    EXPECT_TRUE(cameraPicture(s, *f) == f->getData());
}

TEST_F(Picture, ExposureRegionInSensorPixelsMetersTheAutomaticExposure) {
    open();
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
    const int greenX = 3 * 960 / 8 + 960 / 16;

    auto onWhite = settled(40);
    ASSERT_NE(onWhite, nullptr) << "exposure did not settle";
    EXPECT_LT(product(*onWhite), reference * 0.6);
    EXPECT_LT(lumaMean(*onWhite, greenX, 270), 145 - 15);

    auto onBlack = settled(3400);
    ASSERT_NE(onBlack, nullptr) << "exposure did not settle";
    EXPECT_GT(product(*onBlack), reference * 2);
    EXPECT_GT(lumaMean(*onBlack, greenX, 270), 145 + 15);
}

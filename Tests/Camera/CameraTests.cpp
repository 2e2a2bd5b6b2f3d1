// The camera as its callers drive it: control messages in, shots out, drawn
// by the renderer. Nothing here goes through an API or a transport.
#include <gtest/gtest.h>

#include "CameraTestSupport.hpp"

using namespace cameratest;

TEST(Camera, ManualExposureAndBrightnessReachTheFrameAndItsPicture) {
    Camera camera;
    camera.setFormat(hdStream());
    FrameRenderer renderer;

    ControlMessage m = manual(20000, 400);  // the reference exposure: the scene as designed
    m.set(Command::Brightness);
    m.brightness = 5;
    camera.apply(m);
    const Shot shot = camera.next();
    EXPECT_EQ(shot.settings.exposureUs, 20000);
    EXPECT_EQ(shot.settings.iso, 400);
    EXPECT_EQ(shot.picture.brightness, 5);

    std::vector<std::uint8_t> nv12;
    Canvas canvas;
    const FrameLayout layout = renderer.render(shot.picture, shot.sequence, nv12, canvas);
    EXPECT_EQ(layout.width, kW);
    EXPECT_EQ(layout.height, kH);
    ASSERT_EQ(nv12.size(), layout.size());
    Picture p;
    p.layout = layout;
    p.nv12 = nv12;
    // The green bar (145 as designed) raised by 6 code values per step.
    EXPECT_NEAR(patch(p, barX(3), kRow).mean, 145 + 30, 1.5);
    // The white bar clips at the top of the video range.
    EXPECT_NEAR(patch(p, barX(0), kRow).mean, 255, 1.5);
}

TEST(Camera, AShotCarriesTheStreamAndTheModelsPictureSettings) {
    Camera camera;
    camera.setFormat(hdStream(Orientation::Rotate180));
    ControlMessage m = manual(10000, 800);
    m.set(Command::MoveLens);
    m.lensPosition = 120;
    m.set(Command::WbColorTemp);
    m.wbColorTemp = 4000;
    m.set(Command::Contrast);
    m.contrast = -2;
    m.set(Command::Saturation);
    m.saturation = 4;
    m.set(Command::Sharpness);
    m.sharpness = 2;
    m.set(Command::LumaDenoise);
    m.lumaDenoise = 1;
    m.set(Command::ChromaDenoise);
    m.chromaDenoise = 3;
    camera.apply(m);

    const Shot shot = camera.next();
    const PictureSettings& p = shot.picture;
    EXPECT_EQ(p.width, kW);
    EXPECT_EQ(p.height, kH);
    EXPECT_EQ(p.orientation, Orientation::Rotate180);
    EXPECT_EQ(p.exposureUs, 10000);
    EXPECT_EQ(p.iso, 800);
    EXPECT_EQ(p.lensPosition, 120);
    EXPECT_EQ(p.whiteBalanceK, 4000);
    EXPECT_EQ(p.contrast, -2);
    EXPECT_EQ(p.saturation, 4);
    EXPECT_EQ(p.sharpness, 2);
    EXPECT_EQ(p.lumaDenoise, 1);
    EXPECT_EQ(p.chromaDenoise, 3);
    EXPECT_EQ(shot.settings.lensPosition, 120);
    EXPECT_FLOAT_EQ(shot.settings.lensPositionRaw, 120.0f / 255.0f);
    EXPECT_EQ(shot.settings.colorTemperatureK, 4000);
}

TEST(Camera, FramesAreNumberedPerStreamAndControlsOutliveAFormatChange) {
    Camera camera;
    camera.setFormat(hdStream());
    EXPECT_EQ(camera.next().sequence, 0);
    EXPECT_EQ(camera.next().sequence, 1);
    ControlMessage m;
    m.set(Command::Saturation);
    m.saturation = -3;
    camera.apply(m);
    camera.setFormat(hdStream(Orientation::HorizontalMirror));
    const Shot shot = camera.next();
    EXPECT_EQ(shot.sequence, 0);
    EXPECT_EQ(shot.picture.saturation, -3);
    EXPECT_EQ(shot.picture.orientation, Orientation::HorizontalMirror);
}

TEST(Camera, StopAndStartOfTheStreamStopAndStartTheSensor) {
    Camera camera;
    camera.setFormat(hdStream());
    EXPECT_FALSE(camera.sensorStopped());
    ControlMessage stop;
    stop.set(Command::StopStream);
    camera.apply(stop);
    EXPECT_TRUE(camera.sensorStopped());
    ControlMessage start;
    start.set(Command::StartStream);
    camera.apply(start);
    EXPECT_FALSE(camera.sensorStopped());
}

TEST(Camera, RegionsAreReadAgainstTheSensorOfTheFormat) {
    // A rectangle on the black bar of a 4K sensor, in its pixels: read
    // against the stream's sensor size. Before any stream there is none,
    // and the region is not read.
    ControlMessage region;
    region.set(Command::AeRegion);
    region.aeRegion = Region{3400, 200, 400, 800, 1};
    Camera on4k;
    on4k.setFormat(hdStream());
    on4k.apply(region);
    EXPECT_GT(on4k.model().metering, 2.0);  // the black bar asks for more light

    Camera noSensor;  // no stream yet: a region has nothing to be read against
    noSensor.apply(region);
    EXPECT_EQ(noSensor.model().metering, 1.0);
}

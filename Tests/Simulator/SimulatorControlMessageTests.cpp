// The wire form of a camera-control message as depthai-core v2.32 lays it
// out: the command mask carries its bit numbers, gaps included (a decoder of
// the real wire record reads the same bits), and the auto-exposure limit
// rides on the frame-rate range command, as depthai-core has no command of
// its own for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "SimTestSupport.hpp"

TEST(CameraControlWire, CommandsUseDepthaiCoresBitNumbers) {
    using Mode = dai::CameraControl;
    const struct {
        std::function<void(dai::CameraControl&)> set;
        int bit;
    } cases[] = {
        {[](dai::CameraControl& c) { c.setStartStreaming(); }, 1},
        {[](dai::CameraControl& c) { c.setManualFocus(10); }, 4},
        {[](dai::CameraControl& c) { c.setAutoExposureCompensation(1); }, 11},
        {[](dai::CameraControl& c) { c.setAutoExposureLock(true); }, 13},
        {[](dai::CameraControl& c) { c.setAutoExposureLimit(10000); }, 14},
        {[](dai::CameraControl& c) { c.setAutoWhiteBalanceLock(true); }, 16},
        {[](dai::CameraControl& c) { c.setCaptureIntent(Mode::CaptureIntent::PREVIEW); }, 17},
        {[](dai::CameraControl& c) { c.setControlMode(Mode::ControlMode::AUTO); }, 18},
        {[](dai::CameraControl& c) { c.setEffectMode(Mode::EffectMode::MONO); }, 24},
        {[](dai::CameraControl& c) { c.setAutoFocusMode(Mode::AutoFocusMode::AUTO); }, 26},
        {[](dai::CameraControl& c) { c.setSaturation(1); }, 28},
        {[](dai::CameraControl& c) { c.setBrightness(1); }, 31},
        {[](dai::CameraControl& c) { c.setSharpness(1); }, 35},
        {[](dai::CameraControl& c) { c.setContrast(1); }, 44},
        {[](dai::CameraControl& c) { c.setAutoExposureRegion(0, 0, 8, 8); }, 45},
        {[](dai::CameraControl& c) { c.setAutoFocusRegion(0, 0, 8, 8); }, 46},
        {[](dai::CameraControl& c) { c.setChromaDenoise(1); }, 48},
        {[](dai::CameraControl& c) { c.setManualWhiteBalance(4000); }, 49},
        {[](dai::CameraControl& c) { c.setAutoFocusLensRange(0, 255); }, 51},
        {[](dai::CameraControl& c) { c.setStrobeDisable(); }, 53},
        {[](dai::CameraControl& c) { c.setManualFocusRaw(0.5f); }, 55},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.bit);
        dai::CameraControl control;
        c.set(control);
        auto raw = std::dynamic_pointer_cast<dai::RawCameraControl>(control.getRaw());
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->cmdMask, std::uint64_t{1} << c.bit);
    }
    dai::CameraControl limit;
    limit.setAutoExposureLimit(std::chrono::microseconds(8000));
    EXPECT_EQ(std::dynamic_pointer_cast<dai::RawCameraControl>(limit.getRaw())->aeMaxExposureTimeUs, 8000u);
}

// The USB link through the real depthai-core and the real XLink, against
// the emulated USB cameras of this process: a camera on a high-speed link
// at 1920x1080, 30 fps, streams MJPEG that the library decodes into NV12 of
// the asked size; a SuperSpeed camera keeps the raw pipeline; the speed
// limit a host gives depthai-core's constructor reaches the camera in the
// board configuration, and libusb reads the speed the camera came back at.
#include "LirraBridge.h"
#include "RealStackSupport.hpp"
#include "SessionSupport.hpp"

#include <depthai/depthai.hpp>

#include <gtest/gtest.h>
#include <libusb.h>

#include <string>

namespace {

using namespace lirra::test::real;
using lirra::test::BootLogCollector;
using lirra::test::FrameCounter;
using lirra::test::waitUntil;

const std::string kDot = " \xC2\xB7 ";

std::string cameraAt(const char* speed, const char* state) {
    return std::string(R"({"timeScale":0.05,"cameras":[{"mxid":")") + kMxId + R"(","name":"1.1","state":")" + state +
           R"(","sensor":"IMX378","usbSpeed":")" + speed + R"(","latencyMs":5}]})";
}

lirra_open_options hdFrames() {
    lirra_open_options o = quarterFrames();
    o.isp_scale_denominator = 2;  // 1920x1080
    return o;
}

// The speed libusb reads of the 03E7 device on port 1.
int libusbSpeed() {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return -1;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    int speed = -1;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == 0x03E7)
            speed = libusb_get_device_speed(list[i]);
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    libusb_exit(context);
    return speed;
}

TEST(RealStackLink, AHighSpeedCameraSendsMjpegAndTheHostGetsNv12) {
    EmulatedScenario bus(cameraAt("high", "unbooted"));
    BootLogCollector log;
    FrameCounter counter;
    const auto options = hdFrames();
    LirraDeviceHandle* h = lirra_open(kMxId, &options, &FrameCounter::onFrame, &counter);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    EXPECT_TRUE(
        log.contains("USB link: High Speed (480 Mbps) carries about 35.0 MB/s, 1920x1080 NV12 at 30 fps needs "
                     "93.3 MB/s" +
                     kDot + "transport: MJPEG from the camera, decoded to NV12 on the host"));
    EXPECT_TRUE(log.contains("XLink handshake ok" + kDot + "High Speed (480 Mbps)"));
    EXPECT_TRUE(log.contains("sensor: IMX378" + kDot + "streams open: video (MJPEG, decoded to NV12), control"));
    EXPECT_EQ(log.countStartingWith("pipeline graph: "), 2u);
    ASSERT_TRUE(waitUntil([&] { return counter.frames >= 10; }));
    EXPECT_EQ(counter.lastWidth, 1920);
    EXPECT_EQ(counter.lastHeight, 1080);
    EXPECT_EQ(libusbSpeed(), LIBUSB_SPEED_HIGH);
    lirra_close(h);
}

TEST(RealStackLink, ASuperSpeedCameraKeepsTheRawPipeline) {
    EmulatedScenario bus(cameraAt("super", "unbooted"));
    BootLogCollector log;
    FrameCounter counter;
    const auto options = hdFrames();
    LirraDeviceHandle* h = lirra_open(kMxId, &options, &FrameCounter::onFrame, &counter);
    ASSERT_NE(h, nullptr) << lirra_last_error();
    EXPECT_EQ(log.countStartingWith("USB link: "), 0u);
    EXPECT_EQ(log.countStartingWith("pipeline graph: "), 1u);
    EXPECT_TRUE(log.contains("sensor: IMX378" + kDot + "streams open: video (NV12), control"));
    ASSERT_TRUE(waitUntil([&] { return counter.frames >= 5; }));
    EXPECT_EQ(counter.lastWidth, 1920);
    EXPECT_EQ(libusbSpeed(), LIBUSB_SPEED_SUPER);
    lirra_close(h);
}

// depthai-core's own constructor with a speed limit: the camera in ROM boot
// (high speed, as the ROM enumerates) comes back at the slower of its link
// and the limit, and getUsbSpeed answers that.
TEST(RealStackLink, TheBoardConfigurationsSpeedLimitReachesTheCamera) {
    struct Row {
        dai::UsbSpeed limit;
        dai::UsbSpeed speed;
        int libusb;
    };
    // One bus for the process (the emulated bus is process-wide); the close
    // resets the camera into ROM boot, where the next row finds it.
    EmulatedScenario bus(cameraAt("super", "unbooted"));
    for (const Row& row : {Row{dai::UsbSpeed::HIGH, dai::UsbSpeed::HIGH, LIBUSB_SPEED_HIGH},
                           Row{dai::UsbSpeed::SUPER_PLUS, dai::UsbSpeed::SUPER, LIBUSB_SPEED_SUPER}}) {
        dai::DeviceInfo rom;
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& d : dai::DeviceBase::getAllAvailableDevices())
                if (d.state == X_LINK_UNBOOTED) rom = d;
            return rom.state == X_LINK_UNBOOTED;
        }));
        EXPECT_EQ(libusbSpeed(), LIBUSB_SPEED_HIGH) << "the ROM";
        dai::Device device(dai::Device::Config{}, rom, row.limit);
        EXPECT_EQ(device.getUsbSpeed(), row.speed);
        EXPECT_EQ(libusbSpeed(), row.libusb);
        device.close();
    }
}

}  // namespace

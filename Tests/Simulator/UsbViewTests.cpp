// The USB view: under umockdev's preload, the real libusb sees every camera
// on the simulated bus (vendor 03E7, serial = MX id, product id and
// interface classes by state).
#include <gtest/gtest.h>
#include <libusb.h>

#include <string>
#include <vector>

#include "SimTestSupport.hpp"

using namespace std::chrono_literals;

namespace {

// Takes snapshots of the USB bus through libusb and checks them against the state the simulator is
// meant to be in. Each test loads a scenario, scans the bus into plain records, looks a camera up
// by serial and compares its product id, interface classes or speed. A snapshot does not update
// itself, so the tests scan again after each boot, close or unplug. Where a change takes time they
// first wait for the simulator to report the new state. The fixture resets the simulator after
// each test.
struct UsbCamera {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string serial;
    std::vector<int> classes;  // first alternate setting of each interface
    int speed = LIBUSB_SPEED_UNKNOWN;
};

// Each scan uses its own libusb context, so it enumerates the bus afresh. A failed init or listing
// gives an empty vector, which callers see as no cameras.
std::vector<UsbCamera> scanUsb() {
    std::vector<UsbCamera> out;
    libusb_context* ctx = nullptr;
    if(libusb_init(&ctx) != 0) return out;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for(ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        if(libusb_get_device_descriptor(list[i], &desc) != 0 || desc.idVendor != 0x03E7) continue;
        UsbCamera cam;
        cam.vendor = desc.idVendor;
        cam.product = desc.idProduct;
        // Speed needs no open handle, so it is filled in even when the open below fails; serial
        // and classes then stay empty.
        cam.speed = libusb_get_device_speed(list[i]);
        libusb_device_handle* h = nullptr;
        if(libusb_open(list[i], &h) == 0) {
            unsigned char buf[64] = {};
            if(desc.iSerialNumber && libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, buf, sizeof buf) > 0) {
                cam.serial = reinterpret_cast<char*>(buf);
            }
            libusb_config_descriptor* cfg = nullptr;
            // A device with no active configuration fails here and keeps an empty class list.
            if(libusb_get_active_config_descriptor(list[i], &cfg) == 0) {
                for(int k = 0; k < cfg->bNumInterfaces; ++k) {
                    if(cfg->interface[k].num_altsetting > 0) cam.classes.push_back(cfg->interface[k].altsetting[0].bInterfaceClass);
                }
                libusb_free_config_descriptor(cfg);
            }
            libusb_close(h);
        }
        out.push_back(cam);
    }
    // On a negative count no list was handed out. The 1 also drops the reference held on each
    // device, which has to happen before the context exits.
    if(n >= 0) libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return out;
}

// The pointer refers into the given vector, so assigning a new scan to that vector invalidates it;
// the tests look the camera up again each time.
const UsbCamera* find(const std::vector<UsbCamera>& all, const std::string& serial) {
    for(const auto& c : all) {
        if(c.serial == serial) return &c;
    }
    return nullptr;
}

class UsbView : public ::testing::Test {
 protected:
    void SetUp() override { unsetenv("LIRRA_SIM_SCENARIO"); }
    // Runs after a failed ASSERT too, so one test's cameras do not reach the next.
    void TearDown() override { lirra::sim::reset(); }
};

}  // namespace

TEST_F(UsbView, EveryStateHasItsProductIdAndInterfaces) {
    lirra::sim::loadScenario(R"({"cameras": [
        {"mxid": "CAMMODE", "name": "1.1", "state": "camera-mode"},
        {"mxid": "BOOTED", "name": "1.2", "state": "booted"},
        {"mxid": "BOOTLDR", "name": "1.3", "state": "bootloader"},
        {"mxid": "ROMBOOT", "name": "1.4", "state": "unbooted"},
        {"mxid": "FLASHBT", "name": "1.5", "state": "flash-booted"}]})");
    const auto all = scanUsb();
    ASSERT_EQ(all.size(), 5u);
    // CAMMODE and BOOTED share 0xF63B, so only the classes tell them apart: video (0x0E) then
    // audio (0x01) against vendor specific (0xFF). The order of interfaces counts in the
    // comparison.
    const struct {
        const char* serial;
        std::uint16_t pid;
        std::vector<int> classes;
    } cases[] = {{"CAMMODE", 0xF63B, {0x0E, 0x01}},
                 {"BOOTED", 0xF63B, {0xFF}},
                 {"BOOTLDR", 0xF63C, {0xFF}},
                 {"", 0x2485, {0xFF}} /* the ROM shows no serial number */,
                 {"FLASHBT", 0xF63D, {0xFF}}};
    for(const auto& c : cases) {
        // The empty serial finds the ROM camera because it is the only one of the five without a
        // serial.
        const UsbCamera* cam = find(all, c.serial);
        ASSERT_NE(cam, nullptr) << c.serial;
        EXPECT_EQ(cam->vendor, 0x03E7);
        EXPECT_EQ(cam->product, c.pid) << c.serial;
        EXPECT_EQ(cam->classes, c.classes) << c.serial;
    }
}

TEST_F(UsbView, ProductIdFollowsTheWalk) {
    lirra::sim::loadScenario(simtest::oneCamera("camera-mode"));
    auto all = scanUsb();
    ASSERT_NE(find(all, "MXA"), nullptr);
    EXPECT_EQ(find(all, "MXA")->product, 0xF63B);

    auto devs = dai::XLinkConnection::getAllConnectedDevices();
    ASSERT_EQ(devs.size(), 1u);
    auto bl = dai::XLinkConnection::bootBootloader(devs[0]);
    all = scanUsb();
    ASSERT_NE(find(all, "MXA"), nullptr);
    EXPECT_EQ(find(all, "MXA")->product, 0xF63C);
    {
        // The block destroys the loader before the wait for the ROM state begins.
        dai::DeviceBootloader loader(bl, false);
        loader.bootUsbRomBootloader();
    }
    // Off the bus in between, then back in USB ROM boot mode.
    ASSERT_TRUE(lirra::sim::waitForState("MXA", "unbooted", 10s));
    all = scanUsb();
    ASSERT_NE(find(all, ""), nullptr);  // the ROM shows no serial number
    EXPECT_EQ(find(all, "")->product, 0x2485);

    simtest::TestPipeline p;
    {
        // The device lives only in this block; closing it is what lets the camera return to camera
        // mode, awaited below.
        dai::Device device(p.pipeline, dai::XLinkConnection::getAllConnectedDevices().at(0), dai::UsbSpeed::SUPER_PLUS);
        all = scanUsb();
        ASSERT_NE(find(all, "MXA"), nullptr);
        EXPECT_EQ(find(all, "MXA")->product, 0xF63B);
        // The product id equals that of camera mode, so this check is the one that proves the
        // camera has booted.
        EXPECT_EQ(find(all, "MXA")->classes, std::vector<int>{0xFF});
    }
    ASSERT_TRUE(lirra::sim::waitForState("MXA", "camera-mode", 10s));
    all = scanUsb();
    ASSERT_NE(find(all, "MXA"), nullptr);
    // The extra parentheses keep the comma in the list from splitting the macro's arguments.
    EXPECT_EQ(find(all, "MXA")->classes, (std::vector<int>{0x0E, 0x01}));

    lirra::sim::unplug("MXA");
    EXPECT_EQ(find(scanUsb(), "MXA"), nullptr);
}

// The speed libusb reads follows the link: the scenario's speed, high speed
// in ROM boot, and once booted the slower of the link and the limit the host
// asked for; getUsbSpeed answers the same.
TEST_F(UsbView, SpeedFollowsTheLinkAndTheHostsLimit) {
    lirra::sim::loadScenario(R"({"timeScale": 0.01, "cameras": [
        {"mxid": "SLOW", "name": "1.1", "state": "booted", "usbSpeed": "high"},
        {"mxid": "FAST", "name": "1.2", "state": "unbooted", "usbSpeed": "super-plus", "offBusMs": 10, "bootMs": 10}]})");
    auto all = scanUsb();
    ASSERT_NE(find(all, "SLOW"), nullptr);
    EXPECT_EQ(find(all, "SLOW")->speed, LIBUSB_SPEED_HIGH);
    ASSERT_NE(find(all, ""), nullptr);
    // The link is super-plus, yet the ROM reads as high speed.
    EXPECT_EQ(find(all, "")->speed, LIBUSB_SPEED_HIGH) << "the ROM";

    struct Row {
        dai::UsbSpeed limit;
        dai::UsbSpeed speed;
        int libusbSpeed;
    };
    // FAST has a super-plus link, so the limit decides in each row: a SUPER limit gives SUPER, and
    // SUPER_PLUS leaves the full link speed.
    for(const Row& row : {Row{dai::UsbSpeed::HIGH, dai::UsbSpeed::HIGH, LIBUSB_SPEED_HIGH}, Row{dai::UsbSpeed::SUPER, dai::UsbSpeed::SUPER, LIBUSB_SPEED_SUPER},
                          Row{dai::UsbSpeed::SUPER_PLUS, dai::UsbSpeed::SUPER_PLUS, LIBUSB_SPEED_SUPER_PLUS}}) {
        // From the second row on, this waits for the camera to fall back to ROM after the previous
        // row's device was closed at the end of the loop body.
        ASSERT_TRUE(lirra::sim::waitForState("FAST", "unbooted", 10s));
        dai::DeviceInfo rom;
        // SLOW is on the bus too, so the camera is picked by id. The XLink listing gives the id
        // even in ROM boot, where the USB serial is empty.
        for(const auto& d : dai::XLinkConnection::getAllConnectedDevices()) {
            if(d.mxid == "FAST") rom = d;
        }
        simtest::TestPipeline p;
        dai::Device device(p.pipeline, rom, row.limit);
        EXPECT_EQ(device.getUsbSpeed(), row.speed);
        all = scanUsb();
        ASSERT_NE(find(all, "FAST"), nullptr);
        EXPECT_EQ(find(all, "FAST")->speed, row.libusbSpeed);
    }
}

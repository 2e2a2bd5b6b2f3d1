// Cameras on the emulated USB bus, driven through the real libusb the way
// the real XLink drives them: the ROM's MX-id exchange, the jump to the
// bootloader and the re-enumeration, the bootloader's XLink connection and
// its USB ROM boot, an image upload, and the URB rules (a pending IN
// completed later, cancelled on timeout, failed with "no device" when the
// camera leaves).
#include "lirra/usbemu/EmulatedCameras.hpp"

#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using lirra::usbemu::CameraState;
using lirra::usbemu::EmulatedCamera;
using lirra::usbemu::EmulatedCameras;
using namespace std::chrono_literals;

// Product ids tell the tests which state a camera has come back in: waitFor compares them with
// idProduct after a re-enumeration.
constexpr std::uint16_t kRomBoot = 0x2485;
constexpr std::uint16_t kBooted = 0xF63B;
constexpr std::uint16_t kBootloader = 0xF63C;

// A camera with both delays at 20, far below the 10 s that waitFor allows and the 100 ms a test
// waits to see that a camera has not left.
EmulatedCamera camera(const std::string& mxid, const std::string& port, CameraState state) {
    EmulatedCamera c;
    c.mxid = mxid;
    c.port = port;
    c.state = state;
    c.offBusMs = 20;
    c.bootMs = 20;
    return c;
}

struct Found {
    std::uint16_t product = 0;
    std::string serial;
};

// One libusb context per test. Handles from open() belong to the caller and have to be closed
// before this object goes, because the destructor ends the context. The tests declare it after the
// bus, so the context is gone before the emulated cameras are.
class Usb {
public:
    Usb() { EXPECT_EQ(libusb_init(&context_), 0); }
    ~Usb() { libusb_exit(context_); }

    // The 03E7 device on `port` (bus 1), if present.
    std::optional<Found> at(std::uint8_t port) {
        // A fresh list on each call, so a camera that left or came back since the last call is
        // seen as it is now. If listing fails, n is negative, the loop is skipped and the result
        // is empty.
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context_, &list);
        std::optional<Found> found;
        for (ssize_t i = 0; i < n && !found; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            if (d.idVendor != 0x03E7 || libusb_get_port_number(list[i]) != port) continue;
            Found f;
            f.product = d.idProduct;
            libusb_device_handle* h = nullptr;
            // The serial can only be read through an open handle. A device that cannot be opened
            // is still reported, with its product id and an empty serial.
            if (d.iSerialNumber != 0 && libusb_open(list[i], &h) == 0) {
                unsigned char text[64] = {};
                // libusb ends the text with a NUL itself, so the buffer can be assigned as a C
                // string; a result of 0 or less leaves the serial empty.
                if (libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text) > 0)
                    f.serial = reinterpret_cast<char*>(text);
                libusb_close(h);
            }
            found = f;
        }
        // The 1 drops the list's reference on each device, so no pointer from the list may be used
        // after this.
        libusb_free_device_list(list, 1);
        return found;
    }

    // Waits (bounded) until the device on `port` has `product`.
    bool waitFor(std::uint8_t port, std::uint16_t product) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            // An absent device and one with another product id both mean "not yet": during a
            // re-enumeration the port is first empty and then changes id.
            if (auto f = at(port); f && f->product == product) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Returns null both when nothing is on the port and when the open fails, so callers check for
    // null before they use the handle. The caller closes it.
    libusb_device_handle* open(std::uint8_t port) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context_, &list);
        libusb_device_handle* h = nullptr;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            if (d.idVendor == 0x03E7 && libusb_get_port_number(list[i]) == port) {
                EXPECT_EQ(libusb_open(list[i], &h), 0);
                break;
            }
        }
        // An open handle keeps its own reference to the device, so the list can be freed before
        // the handle is returned.
        libusb_free_device_list(list, 1);
        return h;
    }

private:
    libusb_context* context_ = nullptr;
};

// Builds an 84-byte XLink event header: id at offset 0, type at 4, name from 8, stream id at 72,
// size at 76. Bytes not written stay zero. The name is cut at 51 characters, so it ends by byte 58
// and a zero always follows it before the stream id.
std::array<std::uint8_t, 84> event(std::int32_t id, std::int32_t type, const char* name, std::uint32_t streamId,
                                   std::uint32_t size) {
    std::array<std::uint8_t, 84> h{};
    std::memcpy(&h[0], &id, 4);
    std::memcpy(&h[4], &type, 4);
    std::strncpy(reinterpret_cast<char*>(&h[8]), name, 51);
    std::memcpy(&h[72], &streamId, 4);
    std::memcpy(&h[76], &size, 4);
    return h;
}

// Reads the type from offset 4, where event() puts it; memcpy because a byte buffer promises no
// alignment for a 32-bit read.
std::int32_t typeOf(const std::uint8_t* h) {
    std::int32_t t = 0;
    std::memcpy(&t, h + 4, 4);
    return t;
}

// Folds libusb's two results into one: the byte count on success, which may be less than size, or
// the negative error code. On an error the count is lost, even if some bytes had moved before a
// timeout.
int bulk(libusb_device_handle* h, unsigned char endpoint, void* data, int size, unsigned timeoutMs = 1000) {
    int transferred = 0;
    const int rc = libusb_bulk_transfer(h, endpoint, static_cast<unsigned char*>(data), size, &transferred, timeoutMs);
    return rc == 0 ? transferred : rc;
}

TEST(EmulatedCameras, RomBootAnswersTheMxIdExchange) {
    EmulatedCameras bus({camera("14442C10D13EABCE00", "3", CameraState::RomBoot)});
    Usb usb;
    libusb_device_handle* h = usb.open(3);
    ASSERT_NE(h, nullptr);
    libusb_set_auto_detach_kernel_driver(h, 1);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0) << "claim with auto-detach (driver ioctls answered as a kernel does)";
    std::vector<std::uint8_t> command(347, 0x4D);
    // 347 bytes fit in one 512-byte packet with room to spare, so the short packet itself ends the
    // transfer and no zero-length packet is needed, unlike the 4096-byte upload below.
    EXPECT_EQ(bulk(h, 0x01, command.data(), 347, 100), 347);
    std::uint8_t answer[128] = {};
    // The buffer is larger than the answer on purpose: the read ends at the short packet, and the
    // 9 shows the answer's true length.
    ASSERT_EQ(bulk(h, 0x81, answer, sizeof answer, 100), 9);
    // The camera's MX id as raw bytes, two hex digits to a byte in reading order: "14 44 2C ..."
    // makes 9 bytes from 18 digits.
    const std::uint8_t expected[9] = {0x14, 0x44, 0x2C, 0x10, 0xD1, 0x3E, 0xAB, 0xCE, 0x00};
    EXPECT_EQ(std::memcmp(answer, expected, 9), 0);
    std::vector<std::uint8_t> end(36, 0x4D);
    EXPECT_EQ(bulk(h, 0x01, end.data(), 36, 100), 36);
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    libusb_close(h);
    // The exchange alone must leave the camera on the bus; it takes an image upload to make it
    // re-enumerate.
    EXPECT_EQ(bus.reenumerations(), 0);
}

TEST(EmulatedCameras, JumpRequestCompletesAndTheCameraReturnsAsBootloaderWithItsSerial) {
    struct Row {
        const char* what;
        bool stays;
        bool fails;
        int expectedRc;
        std::uint16_t after;
    } rows[] = {
        {"obeys", false, false, 0, kBootloader},
        {"staysInCameraMode", true, false, 0, kBooted},
        {"jumpFails", false, true, LIBUSB_ERROR_PIPE, kBootloader},
    };
    // Each row has its own bus and libusb context, so a camera moved by one row cannot be seen by
    // the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EmulatedCamera c = camera("1844301011B546F500", "1", CameraState::CameraMode);
        c.staysInCameraMode = row.stays;
        c.jumpFails = row.fails;
        EmulatedCameras bus({c});
        Usb usb;
        libusb_device_handle* h = usb.open(1);
        ASSERT_NE(h, nullptr);
        // The request has no data stage, so success is a count of 0. In the jumpFails row the
        // transfer ends with a pipe error and the camera still comes back as a bootloader: the
        // return code alone does not tell whether the jump happened.
        EXPECT_EQ(libusb_control_transfer(h, 0x00, 0xF5, 0x0DA1, 0, nullptr, 0, 1000), row.expectedRc);
        // The handle belongs to the device as it was before the jump; what returns is a new device
        // that has to be found and opened again.
        libusb_close(h);
        // Staying cannot be polled for, so this row waits a fixed time, five times the camera's 20
        // ms off the bus, and then checks that nothing moved.
        if (row.stays) {
            std::this_thread::sleep_for(100ms);  // the camera had time to leave, and did not
            EXPECT_EQ(bus.reenumerations(), 0);
            continue;
        }
        ASSERT_TRUE(usb.waitFor(1, row.after));
        // The serial shows that the same camera returned to the port, not just some device with
        // the bootloader's product id.
        EXPECT_EQ(usb.at(1)->serial, "1844301011B546F500");
        EXPECT_EQ(bus.states().at(0), CameraState::Bootloader);
    }
}

// The host's connection to the bootloader, as DeviceBootloader makes it:
// ping, the two streams, the version request, USB ROM boot.
TEST(EmulatedCameras, BootloaderConnectionThenUsbRomBootReturnsInRomBoot) {
    EmulatedCameras bus({camera("19443010E1A5F12700", "2", CameraState::Bootloader)});
    Usb usb;
    libusb_device_handle* h = usb.open(2);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    std::uint8_t in[1024];
    // Taken by value so that a temporary header can be passed on as a writable buffer. A failed
    // ASSERT in these two lambdas leaves only the lambda, and the test runs on.
    auto send = [&](std::array<std::uint8_t, 84> e) { ASSERT_EQ(bulk(h, 0x01, e.data(), 84), 84); };
    // Reads exactly one header. A payload that follows it has to be read by the caller before the
    // next receive, or its bytes would be taken for a header.
    auto receive = [&](std::int32_t type) {
        ASSERT_EQ(bulk(h, 0x81, in, 84), 84);
        EXPECT_EQ(typeOf(in), type);
    };
    // An answer's type is the request's plus 8: ping 5 gives 13, the stream's creation 3 gives 11,
    // and the write 0 below gives 8.
    send(event(1, 5, "", 0, 0));
    receive(13);
    send(event(2, 3, "__bootloader", 2, 5 << 20));
    receive(11);
    // The size in the header announces the 4-byte payload, which goes out as a transfer of its
    // own.
    send(event(3, 0, "__bootloader", 2, 4));
    std::uint32_t command = 3;
    ASSERT_EQ(bulk(h, 0x01, &command, 4), 4);
    receive(8);  // WRITE_RESP
    receive(2);  // the device releases the host's packet
    receive(0);  // the device's reply
    // The reply's payload, four 32-bit words, comes after its header; the first and the last word
    // are checked.
    std::uint32_t version[4] = {};
    ASSERT_EQ(bulk(h, 0x81, version, 16), 16);
    EXPECT_EQ(version[0], 2u);
    EXPECT_EQ(version[3], 28u);

    // A read with nothing to come is cancelled at its timeout, not stuck.
    EXPECT_EQ(bulk(h, 0x81, in, 84, 50), LIBUSB_ERROR_TIMEOUT);

    // Command 0 asks for the USB ROM boot. It is acknowledged and released like any write, but no
    // reply follows, because the camera then leaves the bus.
    send(event(4, 0, "__bootloader", 2, 4));
    command = 0;
    ASSERT_EQ(bulk(h, 0x01, &command, 4), 4);
    receive(8);
    receive(2);
    // The camera leaves: the next read fails with "no device", not a hang.
    int rc = 0;
    // Reads that still deliver something are passed over, 100 at most. The first error ends the
    // loop, so a timeout would show up below as the wrong code.
    for (int i = 0; i < 100 && rc >= 0; ++i) rc = bulk(h, 0x81, in, 84, 1000);
    EXPECT_EQ(rc, LIBUSB_ERROR_NO_DEVICE);
    libusb_close(h);
    ASSERT_TRUE(usb.waitFor(2, kRomBoot));
    EXPECT_EQ(bus.states().at(0), CameraState::RomBoot);
}

TEST(EmulatedCameras, UploadedImageBootsTheCamera) {
    EmulatedCameras bus({camera("14442C10D13EABCE00", "4", CameraState::RomBoot)});
    Usb usb;
    libusb_device_handle* h = usb.open(4);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    // Plain filler with no board configuration in front of it; such an image still has to boot.
    std::vector<std::uint8_t> image(4096, 0x42);
    // 4096 is exactly 8 packets of 512, so no short packet marks the end of the image; the empty
    // transfer after it does.
    EXPECT_EQ(bulk(h, 0x01, image.data(), static_cast<int>(image.size()), 2000), 4096);
    EXPECT_EQ(bulk(h, 0x01, image.data(), 0, 2000), 0) << "the zero-length packet after a multiple of 512";
    libusb_release_interface(h, 0);
    libusb_close(h);
    ASSERT_TRUE(usb.waitFor(4, kBooted));
    EXPECT_EQ(usb.at(4)->serial, "14442C10D13EABCE00");
}

// The speed and descriptors libusb reads of each camera: its link's speed
// in every state but ROM boot, which the VPU's ROM enumerates at high speed;
// a booted camera at the slower of its link and the limit in the board
// configuration uploaded in front of its image.
TEST(EmulatedCameras, LibusbReadsEachCamerasLinkSpeed) {
    struct Row {
        const char* port;
        CameraState state;
        int link;  // the scenario's usbSpeed
        int speed;
        std::uint16_t bcdUsb;
        std::uint16_t bulkPacket;  // 0: no bulk endpoints
    };
    // The ROM boot row has the fastest link and still expects high speed. The camera-mode row
    // expects no endpoints, so the endpoint loop below does not run for it.
    const Row rows[] = {
        {"1", CameraState::Booted, 3, LIBUSB_SPEED_HIGH, 0x0210, 512},
        {"2", CameraState::Booted, 4, LIBUSB_SPEED_SUPER, 0x0320, 1024},
        {"3", CameraState::Booted, 5, LIBUSB_SPEED_SUPER_PLUS, 0x0320, 1024},
        {"4", CameraState::RomBoot, 5, LIBUSB_SPEED_HIGH, 0x0200, 512},
        {"5", CameraState::Bootloader, 4, LIBUSB_SPEED_SUPER, 0x0320, 1024},
        {"6", CameraState::CameraMode, 3, LIBUSB_SPEED_HIGH, 0x0210, 0},
    };
    std::vector<EmulatedCamera> cameras;
    for (const Row& row : rows) {
        // The port digit completes the 18-digit MX id and makes it unique. These ids do not end in
        // 00, which the scenario file reader demands of an unbooted camera, but the cameras here
        // are not read from a file.
        EmulatedCamera c = camera("14442C10D13EABCE0" + std::string(row.port), row.port, row.state);
        c.usbSpeed = row.link;
        cameras.push_back(c);
    }
    EmulatedCameras bus(cameras);
    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), 0);
    libusb_device** list = nullptr;
    // The list has to live until every row is checked, because device below is borrowed from it
    // without a reference of its own.
    const ssize_t n = libusb_get_device_list(context, &list);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.port);
        libusb_device* device = nullptr;
        for (ssize_t i = 0; i < n; ++i) {
            if (std::to_string(libusb_get_port_number(list[i])) == row.port) device = list[i];
        }
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(libusb_get_device_speed(device), row.speed);
        libusb_device_descriptor d{};
        ASSERT_EQ(libusb_get_device_descriptor(device, &d), 0);
        EXPECT_EQ(d.bcdUSB, row.bcdUsb);
        // From USB 3.0 on this field is an exponent: 9 means 2^9 = 512 bytes. Below that it is the
        // size itself, 64.
        EXPECT_EQ(d.bMaxPacketSize0, row.bcdUsb >= 0x0300 ? 9 : 64);
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(device, &config), 0);
        const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
        ASSERT_EQ(alt.bNumEndpoints, row.bulkPacket == 0 ? 0 : 2);
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            EXPECT_EQ(alt.endpoint[e].wMaxPacketSize, row.bulkPacket);
            libusb_ss_endpoint_companion_descriptor* companion = nullptr;
            // At high speed libusb finds no companion and returns an error, so rc is 0 just for
            // the rows with 1024-byte packets.
            const int rc = libusb_get_ss_endpoint_companion_descriptor(context, &alt.endpoint[e], &companion);
            EXPECT_EQ(rc == 0, row.bulkPacket == 1024) << "a companion follows each endpoint at SuperSpeed";
            if (rc == 0) {
                // The burst field counts from zero: 15 allows 16 packets, or 16 x 1024 = 16384
                // bytes, in one burst.
                EXPECT_EQ(companion->bMaxBurst, 15);
                libusb_free_ss_endpoint_companion_descriptor(companion);
            }
        }
        libusb_free_config_descriptor(config);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(context);
}

// The board configuration's header as depthai-core writes it in front of
// the firmware, maxSpeed HIGH (its checksum with it).
std::vector<std::uint8_t> imageLimitedToHighSpeed() {
    // 107 bytes, the header size that BoardConfigTest expects for the default configuration. The
    // checksum covers the payload, so a change to a payload byte needs a new checksum, or
    // readPrebootHeader refuses the header and the limit is lost.
    const std::uint8_t header[] = {
        0x4d, 0x41, 0x32, 0x78, 0x9a, 0xa8, 0x00, 0x32, 0x20, 0xad, 0xde, 0xd0, 0xf1, 0x9a, 0x9c, 0x00, 0x32, 0x20,
        0xff, 0xff, 0xff, 0xff, 0x9a, 0xa8, 0x00, 0x32, 0x20, 0xad, 0xde, 0xd0, 0xf1, 0x9a, 0xa4, 0x00, 0x32, 0x20,
        0x01, 0x00, 0x00, 0x00, 0x8a, 0x00, 0x00, 0x01, 0x78, 0x0f, 0x00, 0xe6, 0x17, 0xea, 0x21, 0x9a, 0x63, 0x0b,
        0xdb, 0x2d, 0x00, 0x00, 0x00, 0xb9, 0x12, 0xb9, 0x07, 0x81, 0xe7, 0x03, 0x81, 0x3b, 0xf6, 0x81, 0xe7, 0x03,
        0x81, 0x3d, 0xf6, 0x03, 0xbd, 0x00, 0xbd, 0x00, 0xb9, 0x02, 0x00, 0x01, 0xba, 0x00, 0xbe, 0xbe, 0xbb, 0x00,
        0xbb, 0x00, 0xbe, 0xbe, 0xbe, 0xbe, 0xbe, 0xbe, 0xbe, 0x00, 0xbb, 0x00, 0xbe, 0xbe, 0x00, 0x00, 0x00};
    std::vector<std::uint8_t> image(std::begin(header), std::end(header));
    // resize fills only the new bytes, 4096 - 107 = 3989 of them, and leaves the header as it is.
    image.resize(4096, 0x42);
    return image;
}

TEST(EmulatedCameras, TheBoardConfigurationsSpeedLimitHolds) {
    struct Row {
        std::uint8_t port;
        bool limited;
        int speed;
    };
    const Row rows[] = {{7, true, LIBUSB_SPEED_HIGH}, {8, false, LIBUSB_SPEED_SUPER}};
    std::vector<EmulatedCamera> cameras;
    for (const Row& row : rows) {
        EmulatedCamera c =
            camera("14442C10D13EABCE0" + std::to_string(row.port), std::to_string(row.port), CameraState::RomBoot);
        // Both cameras have the same SuperSpeed link, so a difference in speed after the boot can
        // come only from the header.
        c.usbSpeed = 4;
        cameras.push_back(c);
    }
    EmulatedCameras bus(cameras);
    Usb usb;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.limited);
        libusb_device_handle* h = usb.open(row.port);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(libusb_claim_interface(h, 0), 0);
        std::vector<std::uint8_t> image = imageLimitedToHighSpeed();
        // One wrong leading byte is enough for the header not to be recognised. The image keeps
        // its length, so both uploads run the same way.
        if (!row.limited) image[0] = 0;  // no header: no limit
        EXPECT_EQ(bulk(h, 0x01, image.data(), static_cast<int>(image.size()), 2000), 4096);
        EXPECT_EQ(bulk(h, 0x01, image.data(), 0, 2000), 0);
        libusb_release_interface(h, 0);
        libusb_close(h);
        ASSERT_TRUE(usb.waitFor(row.port, kBooted));
        // The speed is settled when the booted camera enumerates, so it is read from a new handle
        // and not from the one used for the upload.
        h = usb.open(row.port);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(libusb_get_device_speed(libusb_get_device(h)), row.speed);
        libusb_close(h);
    }
}

// A reader that keeps one IN pending on an idle camera, as XLink's does:
// the process's CPU while it waits. Reported, not judged (a busy machine
// would make any bound flaky); a busy loop shows as about 1 s per second.
TEST(EmulatedCameras, IdleReaderCpuIsReported) {
    EmulatedCameras bus({camera("19443010E1A5F12700", "5", CameraState::Bootloader)});
    Usb usb;
    libusb_device_handle* h = usb.open(5);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    rusage before{};
    // RUSAGE_SELF counts every thread of the process, so the emulated camera's own work is part of
    // the figure.
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    std::uint8_t in[84];
    // The read's one-second timeout is also the measuring time. That it times out is checked; the
    // CPU figure is not.
    EXPECT_EQ(bulk(h, 0x81, in, 84, 1000), LIBUSB_ERROR_TIMEOUT);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    // User and system time together, since a loop that spins on system calls would show mostly in
    // the second.
    const double cpu =
        seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
    std::printf("idle reader: %.3f s CPU over %.3f s (host and emulated camera in one process)\n", cpu, wall);
    // Stored with the test's results as a fraction of one core: 0.01 s of CPU over 1 s gives 0.01.
    RecordProperty("idle_reader_cpu_fraction", std::to_string(cpu / wall));
    libusb_close(h);
}

}  // namespace

// ---------------------------------------------------------------- scenario files

// The emulated cameras read a scenario file with the simulated bus's own
// reader: the same fields, the same defaults, the same refusals.
class ScenarioFiles : public ::testing::Test {
protected:
    // Opening with "w" empties the file first, so a test can write one text after another to the
    // same path.
    std::string write(const std::string& text) {
        std::FILE* f = std::fopen(path_.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        return path_;
    }
    // Runs after a failed assertion too, so no file is left behind. For a test that wrote none,
    // remove just fails and the result is ignored.
    void TearDown() override { std::remove(path_.c_str()); }
    // One file per process: the test runner runs these cases in parallel.
    std::string path_ = testing::TempDir() + "emulated-cameras-scenario-" + std::to_string(getpid()) + ".json";
};

TEST_F(ScenarioFiles, StatesPortsDelaysAndWireFaultsAreRead) {
    const auto cameras = lirra::usbemu::readScenarioCameras(write(R"({"timeScale": 0.5, "cameras": [
        {"mxid": "14442C10D13EABCE00", "name": "1.3", "state": "unbooted", "offBusMs": 300},
        {"mxid": "1844301011B546F500", "state": "camera-mode",
         "faults": {"jumpFails": "X", "staysInBootloader": true, "romBootFails": "Y"}}]})"));
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].state, CameraState::RomBoot);
    EXPECT_EQ(cameras[0].port, "3");
    // The file's 300 times the timeScale of 0.5.
    EXPECT_EQ(cameras[0].offBusMs, 150);
    EXPECT_EQ(cameras[0].bootMs, 500);  // the default, scaled
    EXPECT_EQ(cameras[1].port, "2");    // named "1.2" by its place
    // A fault may be given as a text or as true; either way the flag is set, and a fault the file
    // does not name stays off.
    EXPECT_TRUE(cameras[1].jumpFails);
    EXPECT_TRUE(cameras[1].staysInBootloader);
    EXPECT_TRUE(cameras[1].romBootFails);
    EXPECT_FALSE(cameras[1].staysInCameraMode);
}

TEST_F(ScenarioFiles, TheBuiltInCameraWithoutAFile) {
    const auto cameras = lirra::usbemu::readScenarioCameras("");
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].mxid, "1844301011B546F500");
    EXPECT_EQ(cameras[0].state, CameraState::CameraMode);
}

TEST_F(ScenarioFiles, RefusalsNameTheFileAndTheField) {
    const struct {
        const char* text;
        const char* says;
    } rows[] = {
        {R"({"cameras": [{"mxid": "A", "state": "asleep"}]})", "cameras[0].state: unknown state 'asleep'"},
        {R"({"cameras": [{"state": "bootloader"}]})", "missing required field 'mxid'"},
        {R"({"cameras": [{"mxid": "A"}, {"mxid": "A"}]})", "duplicate MX id 'A'"},
        {R"({"cameras": [{"mxid": "1844301011B546DD01", "state": "unbooted"}]})",
         "cameras[0].mxid: MX id '1844301011B546DD01' does not end in 00"},
        {R"({"cameras": [{"mxid": "A", "faults": {"fallsOver": true}}]})", "faults.fallsOver: unknown fault"},
        {R"({"timeScale": 1})", "missing required field 'cameras'"},
        {R"({"cameras": [)", "not valid JSON"},
    };
    // The texts cover unknown values, missing fields, a duplicate id, a wrong id ending and broken
    // JSON; each has to name its own cause.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const std::string path = write(row.text);
        try {
            lirra::usbemu::readScenarioCameras(path);
            // Reached only when the reader did not throw. The failure is not fatal, so the
            // remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // rfind with position 0 can match only at the start, so this checks that the message
            // begins with the file's path.
            EXPECT_EQ(what.rfind("bad scenario file '" + path + "': ", 0), 0u) << what;
            EXPECT_NE(what.find(row.says), std::string::npos) << what;
        }
    }
    // A path that names no file has to be an error, not a silent fall back to the built-in camera.
    EXPECT_THROW(lirra::usbemu::readScenarioCameras(path_ + ".missing"), std::runtime_error);
}

// looksLikeStockR5 against the real libusb-1.0 on umockdev-emulated devices.
// Besides the result, every case checks how often each device's serial
// number was read over control transfers and in which order, so a false
// that comes from a device the probe never reached cannot pass.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "StockFirmwareProbe.hpp"
#include "lirra/usbemu/EmulatedUsbBus.hpp"

namespace {

using lirra::looksLikeStockR5;
using lirra::usbemu::EmulatedUsbBus;
using lirra::usbemu::kAudioClass;
using lirra::usbemu::kVendorClass;
using lirra::usbemu::kVideoClass;
using lirra::usbemu::UsbDeviceDescription;

const std::string kMxId = "1844301011B546F500";

std::string lowercase(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

UsbDeviceDescription device(const std::string& port, std::optional<std::string> serial,
                            std::vector<std::vector<std::uint8_t>> interfaces, std::uint16_t vendor = 0x03E7)
{
    UsbDeviceDescription description;
    description.port = port;
    description.vendorId = vendor;
    description.serialNumber = std::move(serial);
    description.interfaces = std::move(interfaces);
    return description;
}

const std::vector<std::vector<std::uint8_t>> kStockInterfaces = {{kVideoClass}, {kAudioClass}};

// Devices libusb lists on the emulated bus right now; proves the fixture
// produced enumerable devices independently of the code under test.
ssize_t listedDevices()
{
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) return -1;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (list != nullptr) libusb_free_device_list(list, 1);
    libusb_exit(context);
    return count;
}

struct ProbeCase {
    const char* name;
    std::vector<UsbDeviceDescription> devices;  // added in this order
    std::string mxid;
    bool expected;
    std::vector<int> serialReads;  // per device, same order as `devices`
    std::vector<int> readOrder;    // indices into `devices`, in the order their serials were read
};

void PrintTo(const ProbeCase& c, std::ostream* os)
{
    *os << c.name;
}

// libusb 1.0.26 lists devices newest-first in syspath order, so port 2 (1-2)
// is walked before port 1 (1-1).
std::vector<ProbeCase> probeCases()
{
    const std::string id64(64, 'A');
    const std::string id63(63, 'A');
    return {
        {"AudioAndVideo", {device("1", kMxId, kStockInterfaces)}, kMxId, true, {1}, {0}},
        {"VideoOnly", {device("1", kMxId, {{kVideoClass}})}, kMxId, false, {1}, {0}},
        {"AudioOnly", {device("1", kMxId, {{kAudioClass}, {kVendorClass}})}, kMxId, false, {1}, {0}},
        {"VideoOnlyInSecondAltSetting",
         {device("1", kMxId, {{kAudioClass}, {kVendorClass, kVideoClass}})},
         kMxId,
         false,
         {1},
         {0}},
        {"NoInterfaces", {device("1", kMxId, {})}, kMxId, false, {1}, {0}},
        {"OtherVendor", {device("1", kMxId, kStockInterfaces, 0x1D6B)}, kMxId, false, {0}, {}},
        {"NoSerialString", {device("1", std::nullopt, kStockInterfaces)}, kMxId, false, {0}, {}},
        {"SerialDiffersInLetterCase", {device("1", lowercase(kMxId), kStockInterfaces)}, kMxId, false, {1}, {0}},
        {"MxIdOf63Chars", {device("1", id63, kStockInterfaces)}, id63, true, {1}, {0}},
        {"MxIdOf64Chars", {device("1", id64, kStockInterfaces)}, id64, false, {1}, {0}},
        {"MxIdOf70Chars", {device("1", std::string(70, 'A'), kStockInterfaces)}, std::string(70, 'A'), false, {1}, {0}},
        {"EmptyMxId", {device("1", kMxId, kStockInterfaces)}, "", false, {1}, {0}},
        {"OtherSerial", {device("1", "1944301011B546F500", kStockInterfaces)}, kMxId, false, {1}, {0}},
        {"SameSerialOnlySecondQualifies",
         {device("1", kMxId, kStockInterfaces), device("2", kMxId, {{kVideoClass}})},
         kMxId,
         true,
         {1, 1},
         {1, 0}},
        {"SameSerialFirstQualifiesEndsWalk",
         {device("1", kMxId, {{kVideoClass}}), device("2", kMxId, kStockInterfaces)},
         kMxId,
         true,
         {0, 1},
         {1}},
        {"OtherVendorNotOpened",
         {device("1", kMxId, kStockInterfaces), device("2", kMxId, kStockInterfaces, 0x1D6B)},
         kMxId,
         true,
         {1, 0},
         {0}},
        {"NoDevices", {}, kMxId, false, {}, {}},
    };
}

class StockFirmwareProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(StockFirmwareProbe, RecognisesOnlyTheStockSignature)
{
    const ProbeCase& c = GetParam();
    ASSERT_EQ(c.serialReads.size(), c.devices.size()) << "malformed case";
    EmulatedUsbBus bus;
    std::vector<int> ids;
    for (const auto& description : c.devices)
        ids.push_back(bus.add(description));
    ASSERT_EQ(listedDevices(), static_cast<ssize_t>(c.devices.size()));

    EXPECT_EQ(looksLikeStockR5(c.mxid), c.expected);

    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(bus.serialReads(ids[i]), c.serialReads[i]) << "serial reads of device " << i;
    std::vector<int> order;
    for (int id : bus.serialReadOrder())
        order.push_back(static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin()));
    EXPECT_EQ(order, c.readOrder);
}

INSTANTIATE_TEST_SUITE_P(Cases, StockFirmwareProbe, testing::ValuesIn(probeCases()),
                         [](const testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

// Cameras re-enumerate while the probe may run on another thread: devices
// appear and vanish under an enumeration in progress.
TEST(EmulatedUsbBus, AddAndRemoveWhileProbing)
{
    constexpr int kProbes = 40;
    constexpr int kMinCycles = 20;
    const std::string churnId = "14442C10C1B1C6D200";
    EmulatedUsbBus bus;
    const int stable = bus.add(device("1", kMxId, kStockInterfaces));

    std::atomic<bool> probing{true};
    std::atomic<int> cycles{0};
    std::thread churn([&] {
        while (probing.load() || cycles.load() < kMinCycles) {
            const int camera = bus.add(device("2.1", churnId, kStockInterfaces));
            const int other = bus.add(device("3", std::nullopt, {{kVendorClass}}, 0x1D6B));
            bus.remove(camera);
            bus.remove(other);
            cycles.fetch_add(1);
        }
    });
    int stableFound = 0;
    for (int i = 0; i < kProbes; ++i) {
        stableFound += looksLikeStockR5(kMxId) ? 1 : 0;
        looksLikeStockR5(churnId);
    }
    probing.store(false);
    churn.join();

    // The device that never moved is recognised by every probe, and its
    // serial is read at least by every probe that asked for it.
    EXPECT_EQ(stableFound, kProbes);
    EXPECT_GE(bus.serialReads(stable), kProbes);
    EXPECT_LE(bus.serialReads(stable), 2 * kProbes);
    EXPECT_GE(cycles.load(), kMinCycles);
}

// Device numbers wrap after 126 devices; a number that comes round again
// must get a working node and handler.
TEST(EmulatedUsbBus, DeviceNumbersComeRoundAgain)
{
    EmulatedUsbBus bus;
    for (int i = 0; i < 130; ++i)
        bus.remove(bus.add(device("1", kMxId, kStockInterfaces)));
    const int camera = bus.add(device("1", kMxId, kStockInterfaces));
    EXPECT_TRUE(looksLikeStockR5(kMxId));
    EXPECT_EQ(bus.serialReads(camera), 1);
    bus.clear();
    EXPECT_FALSE(looksLikeStockR5(kMxId));
    EXPECT_EQ(bus.serialReads(camera), 1);
}

// A device removed while a handle is open behaves like an unplugged one: the
// handle's transfers fail with LIBUSB_ERROR_NO_DEVICE.
TEST(EmulatedUsbBus, HandleOpenedBeforeRemovalGetsNoDevice)
{
    EmulatedUsbBus bus;
    const int camera = bus.add(device("1", kMxId, kStockInterfaces));
    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(context, &list), 1);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(libusb_open(list[0], &handle), LIBUSB_SUCCESS);
    unsigned char serial[64] = {};
    EXPECT_EQ(libusb_get_string_descriptor_ascii(handle, 3, serial, sizeof serial), static_cast<int>(kMxId.size()));

    bus.remove(camera);
    EXPECT_EQ(libusb_get_string_descriptor_ascii(handle, 3, serial, sizeof serial), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(bus.serialReads(camera), 1);

    libusb_close(handle);
    libusb_free_device_list(list, 1);
    libusb_exit(context);
}

// A host closes its files on a device while the bus goes: the testbed's
// worker thread lets go of each file as it notices the close, and must be
// done with the device's records before the bus frees them (ThreadSanitizer
// and AddressSanitizer report it when it is not).
TEST(EmulatedUsbBus, GoesCleanlyWhileAHostClosesItsHandles)
{
    constexpr int kRounds = 6;
    constexpr int kHandles = 12;
    for (int round = 0; round < kRounds; ++round) {
        libusb_context* context = nullptr;
        libusb_device** list = nullptr;
        std::vector<libusb_device_handle*> handles;
        std::atomic<bool> closing{false};
        std::thread closer;
        {
            EmulatedUsbBus bus;
            const int camera = bus.add(device("1", kMxId, kStockInterfaces));
            ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
            ASSERT_EQ(libusb_get_device_list(context, &list), 1);
            for (int i = 0; i < kHandles; ++i) {
                libusb_device_handle* handle = nullptr;
                ASSERT_EQ(libusb_open(list[0], &handle), LIBUSB_SUCCESS);
                unsigned char serial[64] = {};
                EXPECT_EQ(libusb_get_string_descriptor_ascii(handle, 3, serial, sizeof serial),
                          static_cast<int>(kMxId.size()));
                handles.push_back(handle);
            }
            EXPECT_EQ(bus.serialReads(camera), kHandles);
            closer = std::thread([&] {
                while (!closing.load())
                    std::this_thread::yield();
                for (auto* handle : handles) {
                    libusb_close(handle);
                    std::this_thread::sleep_for(std::chrono::milliseconds(9));
                }
            });
            closing = true;
        }
        closer.join();
        libusb_free_device_list(list, 1);
        libusb_exit(context);
    }
}

// A host that opens a device it listed just before the device went away,
// many more times than umockdev's preload has room to track: every open
// fails like one on an unplugged device and the process keeps running.
TEST(EmulatedUsbBus, ManyOpensOfARemovedDeviceFailCleanly)
{
    EmulatedUsbBus bus;
    const int camera = bus.add(device("1", kMxId, kStockInterfaces));
    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(context, &list), 1);
    bus.remove(camera);
    for (int i = 0; i < 120; ++i) {
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(list[0], &handle);
        if (opened == LIBUSB_SUCCESS) {
            unsigned char serial[64] = {};
            EXPECT_EQ(libusb_get_string_descriptor_ascii(handle, 3, serial, sizeof serial), LIBUSB_ERROR_NO_DEVICE);
            libusb_close(handle);
        } else {
            EXPECT_EQ(opened, LIBUSB_ERROR_NO_DEVICE);
        }
    }
    EXPECT_EQ(bus.serialReads(camera), 0);
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    // The same number serves a new device normally afterwards.
    const int again = bus.add(device("1", kMxId, kStockInterfaces));
    EXPECT_TRUE(looksLikeStockR5(kMxId));
    EXPECT_EQ(bus.serialReads(again), 1);
}

// Opens of device nodes racing the devices' removal, many more than
// umockdev's preload can track if any of them failed after the preload
// found the node present: the process keeps running, and every open that
// succeeded is an ordinary descriptor that closes.
TEST(EmulatedUsbBus, OpensRacingRemovalsNeverFailHalfway)
{
    EmulatedUsbBus bus;
    std::atomic<bool> churning{true};
    std::atomic<long> opens{0};
    std::thread opener([&] {
        char node[32];
        for (int devnum = 2; churning.load(); devnum = devnum == 127 ? 2 : devnum + 1) {
            std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
            const int fd = ::open(node, O_RDWR | O_CLOEXEC);
            if (fd >= 0) {
                ++opens;
                ::close(fd);
            }
        }
    });
    for (int i = 0; i < 300; ++i) {
        const int a = bus.add(device("1", kMxId, kStockInterfaces));
        const int b = bus.add(device("2", std::nullopt, {{kVendorClass}}, 0x1D6B));
        bus.remove(a);
        bus.remove(b);
    }
    churning.store(false);
    opener.join();
    EXPECT_GT(opens.load(), 0);
    const int camera = bus.add(device("1", kMxId, kStockInterfaces));
    EXPECT_TRUE(looksLikeStockR5(kMxId));
    EXPECT_EQ(bus.serialReads(camera), 1);
}

// Devices added in a quick burst: each add's uevent reaches libusb's
// monitor without overrunning its queue, however slowly it reads.
TEST(EmulatedUsbBus, BurstsOfAddsDoNotOverrunTheMonitor)
{
    EmulatedUsbBus bus;
    std::vector<int> ids;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 24; ++i)
            ids.push_back(bus.add(device(std::to_string(i + 1), std::nullopt, {{kVendorClass}}, 0x1D6B)));
        EXPECT_EQ(listedDevices(), 24);
        bus.clear();
    }
    EXPECT_EQ(listedDevices(), 0);
}

}  // namespace

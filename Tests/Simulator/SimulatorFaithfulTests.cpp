// Behaviour of depthai-core 2.x that the bus reproduces because the library
// must cope with it on a desk with a real camera: a ROM boot request that
// blocks, firmware that is missing without an error, pipelines that do not
// start, the crash-dump wait of close(), enumerations that take time, change
// order and report invalid devices, and the limits of the camera's ISP.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "SimTestSupport.hpp"

using namespace std::chrono_literals;
using simtest::messageOf;
using simtest::oneCamera;

namespace {

using simtest::only;

class Faithful : public ::testing::Test {
 protected:
    void SetUp() override {
        unsetenv("LIRRA_SIM_SCENARIO");
        unsetenv("DEPTHAI_CRASHDUMP_TIMEOUT");
        unsetenv("DEPTHAI_DEVICE_BINARY");
        lirra::sim::reset();
    }
    void TearDown() override {
        unsetenv("DEPTHAI_CRASHDUMP_TIMEOUT");
        unsetenv("DEPTHAI_DEVICE_BINARY");
        EXPECT_TRUE(simtest::eventually([] {
            const auto c = lirra::sim::liveCounts();
            return c.deviceConnections == 0 && c.queues == 0 && c.threads == 0;
        }));
        lirra::sim::reset();
    }
};

}  // namespace

// DeviceBootloader::bootUsbRomBootloader sends the request, then reads the
// bootloader stream until the link falls. A camera that ignores the request
// never drops the link: only DeviceBootloader::close() from another thread
// (or the camera leaving the bus) ends the call.
TEST_F(Faithful, IgnoredRomBootRequestBlocksUntilTheBootloaderIsClosed) {
    lirra::sim::loadScenario(oneCamera("bootloader", R"(, "faults": {"staysInBootloader": true})"));
    dai::DeviceBootloader bl(only(X_LINK_BOOTLOADER), false);
    // A request that ended normally, or one the close beat to the connection.
    auto endedByTheClose = [](const std::string& m) { return m == "<no exception>" || m == "Error trying to connect to device"; };
    std::atomic<bool> returned{false};
    std::string outcome;
    std::thread request([&] {
        outcome = messageOf([&] { bl.bootUsbRomBootloader(); });  // the read's failure is swallowed
        returned = true;
    });
    EXPECT_FALSE(simtest::eventually([&] { return returned.load(); }, 100ms));
    bl.close();
    request.join();
    EXPECT_TRUE(endedByTheClose(outcome)) << outcome;
    EXPECT_TRUE(bl.isClosed());
    EXPECT_EQ(lirra::sim::cameraState("MXA"), std::optional<std::string>("bootloader"));

    // The camera leaving the bus ends the read as well.
    dai::DeviceBootloader again(only(X_LINK_BOOTLOADER), false);
    std::thread unplugged([&] { outcome = messageOf([&] { again.bootUsbRomBootloader(); }); });
    lirra::sim::unplug("MXA");
    unplugged.join();
    EXPECT_TRUE(endedByTheClose(outcome)) << outcome;
}

// depthai-core's DeviceBootloader::close() joins the connection's watchdog
// and link-monitor threads: it returns at the monitor's first wake (every
// XLINK_WATCHDOG_TIMEOUT, 1500 ms, from the connection on) at the earliest,
// here 150 ms at timeScale 0.1, even after the link has fallen. The walk
// therefore closes its bootloader on a thread of its own.
TEST_F(Faithful, BootloaderCloseJoinsItsWatchdogAndMonitor) {
    lirra::sim::loadScenario(R"({"timeScale": 0.1, "enumerationMs": 0, "cameras": [{"mxid": "MXA", "name": "1.1",)"
                             R"( "state": "bootloader", "offBusMs": 10, "latencyMs": 5}]})");
    const auto beforeTheConnection = std::chrono::steady_clock::now();
    dai::DeviceBootloader bl(only(X_LINK_BOOTLOADER), false);
    bl.bootUsbRomBootloader();  // returns once the link has fallen
    bl.close();
    EXPECT_GE(std::chrono::steady_clock::now() - beforeTheConnection, 150ms);  // a lower bound only
    EXPECT_TRUE(bl.isClosed());
    EXPECT_TRUE(lirra::sim::waitForState("MXA", "unbooted", 10s));
}

// Device::close() of v2.32, in its order: the link reset (the camera
// reboots into the state it started in); for a connection that uploaded the
// firmware, back-to-back enumerations until the camera is listed again in
// any state, for up to 5 s; then the joins of the connection's watchdog
// (pings every 750 ms) and link monitor (wakes every 1500 ms). All scaled.
// oneCamera's scenario at a tenth of real time instead of a hundredth.
static std::string atATenth(std::string json) {
    const std::string from = R"("timeScale": 0.01,)";
    json.replace(json.find(from), from.size(), R"("timeScale": 0.1,)");
    return json;
}

TEST_F(Faithful, DeviceCloseResetsSearchesForTheCameraAndJoinsItsThreads) {
    simtest::TestPipeline p;
    {
        SCOPED_TRACE("uploaded: the close returns once the camera is listed again");
        lirra::sim::loadScenario(atATenth(oneCamera("unbooted", R"(, "offBusMs": 3000)", R"( "enumerationMs": 0,)")));
        dai::Device d(p.pipeline, only(X_LINK_UNBOOTED), dai::UsbSpeed::SUPER_PLUS);
        const auto closeBegan = std::chrono::steady_clock::now();
        d.close();
        // Off the bus for 300 ms after the reset, and the monitor's 150 ms
        // period: lower bounds only.
        EXPECT_GE(std::chrono::steady_clock::now() - closeBegan, 300ms);
        EXPECT_EQ(lirra::sim::cameraState("MXA"), std::optional<std::string>("unbooted"));
        EXPECT_EQ(lirra::sim::deviceResets("MXA"), 1);
    }
    {
        SCOPED_TRACE("uploaded, the camera does not come back: the search gives up after 5 s");
        lirra::sim::loadScenario(atATenth(oneCamera("unbooted", R"(, "offBusMs": 100000)", R"( "enumerationMs": 0,)")));
        dai::Device d(p.pipeline, only(X_LINK_UNBOOTED), dai::UsbSpeed::SUPER_PLUS);
        const auto closeBegan = std::chrono::steady_clock::now();
        d.close();
        EXPECT_GE(std::chrono::steady_clock::now() - closeBegan, 500ms);
        EXPECT_EQ(lirra::sim::cameraState("MXA"), std::optional<std::string>("off-bus"));
    }
    {
        SCOPED_TRACE("connected to a booted camera: no search");
        lirra::sim::loadScenario(atATenth(oneCamera("booted", R"(, "offBusMs": 100000)")));
        dai::Device d(p.pipeline, only(X_LINK_BOOTED), dai::UsbSpeed::SUPER_PLUS);
        d.close();
        EXPECT_EQ(lirra::sim::cameraState("MXA"), std::optional<std::string>("off-bus"));
        EXPECT_EQ(lirra::sim::deviceResets("MXA"), 1);
    }
    {
        SCOPED_TRACE("held: the reset reaches the camera, the close does not return until released");
        lirra::sim::loadScenario(oneCamera("unbooted", R"(, "offBusMs": 10)"));
        dai::Device d(p.pipeline, only(X_LINK_UNBOOTED), dai::UsbSpeed::SUPER_PLUS);
        lirra::sim::holdDeviceCloses(true);
        std::atomic<bool> returned{false};
        std::thread closer([&] {
            d.close();
            returned = true;
        });
        EXPECT_TRUE(simtest::eventually([] { return lirra::sim::deviceResets("MXA") == 1; }));
        EXPECT_TRUE(lirra::sim::waitForState("MXA", "unbooted", 10s));
        EXPECT_FALSE(returned);
        lirra::sim::holdDeviceCloses(false);
        closer.join();
        EXPECT_TRUE(returned);
    }
}

// A depthai-core build without bundled firmware hands out the preboot header
// only; the failure comes when a camera is booted with it, in the dai::Device
// constructor, once the search for the booted camera has run out.
TEST_F(Faithful, MissingFirmwareIsAHeaderAndTheBootFails) {
    lirra::sim::loadScenario(oneCamera("unbooted", "", R"("embeddedFirmwareMissing": true,)"));
    const auto header = dai::DeviceBase::getEmbeddedDeviceBinary(false, dai::OpenVINO::VERSION_UNIVERSAL);
    EXPECT_GT(header.size(), 0u);
    EXPECT_LT(header.size(), 1024u);
    simtest::TestPipeline p;
    EXPECT_EQ(messageOf([&] { dai::Device d(p.pipeline, only(X_LINK_UNBOOTED), dai::UsbSpeed::SUPER_PLUS); }),
              "Failed to find device after booting, error message: X_LINK_DEVICE_NOT_FOUND");
    EXPECT_EQ(lirra::sim::cameraState("MXA"), std::optional<std::string>("unbooted"));

    // DEPTHAI_DEVICE_BINARY supplies the image.
    const std::string fw = ::testing::TempDir() + "lirra_fw.mvcmd";
    std::ofstream(fw, std::ios::binary) << std::string(4096, 'f');
    setenv("DEPTHAI_DEVICE_BINARY", fw.c_str(), 1);
    EXPECT_GT(dai::DeviceBase::getEmbeddedDeviceBinary(false).size(), 4096u);
    {
        dai::Device d(p.pipeline, only(X_LINK_UNBOOTED), dai::UsbSpeed::SUPER_PLUS);
        EXPECT_EQ(lirra::sim::cameraState("MXA"), std::optional<std::string>("booted"));
    }
    std::remove(fw.c_str());
}

// The device constructor serialises the pipeline to start it; when that
// fails, tryStartPipeline closes the booted device and rethrows.
TEST_F(Faithful, PipelineThatCannotBeSerialisedFailsTheDeviceConstructor) {
    lirra::sim::loadScenario(oneCamera("unbooted", "", R"("pipelineSerializationFails": true,)"));
    simtest::TestPipeline p;
    const std::string msg = messageOf([&] { dai::Device d(p.pipeline, only(X_LINK_UNBOOTED), dai::UsbSpeed::SUPER_PLUS); });
    EXPECT_EQ(msg.rfind("Couldn't serialize pipeline", 0), 0u) << msg;
    EXPECT_EQ(lirra::sim::liveCounts().deviceConnections, 0);
    EXPECT_TRUE(lirra::sim::waitForState("MXA", "unbooted", 10s));
}

// DeviceBase::close() on a device whose link failed looks for it coming back
// to fetch a crash dump, for up to 9 s + 1.5 s; DEPTHAI_CRASHDUMP_TIMEOUT
// (seconds) overrides that and 0 turns the wait off. A healthy device closes
// without it.
TEST_F(Faithful, CloseWaitsForACrashDumpUnlessTheTimeoutIsZero) {
    const struct {
        const char* env;  // nullptr: unset
        bool linkFails;
        int waits;
    } rows[] = {{nullptr, true, 1}, {"3", true, 1}, {"0", true, 0}, {nullptr, false, 0}};
    for(const auto& r : rows) {
        SCOPED_TRACE(std::string(r.env ? r.env : "unset") + (r.linkFails ? ", link fails" : ", healthy"));
        if(r.env) {
            setenv("DEPTHAI_CRASHDUMP_TIMEOUT", r.env, 1);
        } else {
            unsetenv("DEPTHAI_CRASHDUMP_TIMEOUT");
        }
        lirra::sim::loadScenario(oneCamera("booted", r.linkFails ? R"(, "faults": {"lostAfterFrames": 2})" : ""));
        simtest::TestPipeline p(30.f, 1, 8);
        dai::Device device(p.pipeline, only(X_LINK_BOOTED), dai::UsbSpeed::SUPER_PLUS);
        auto video = device.getOutputQueue("video", 1, false);
        if(r.linkFails) {
            ASSERT_TRUE(simtest::eventually([&] { return video->isClosed(); }));
            // The camera resets: off the bus, then back where it started.
            EXPECT_TRUE(lirra::sim::waitForState("MXA", "booted", 10s));
        } else {
            ASSERT_NE(simtest::nextFrame(video), nullptr);
        }
        device.close();
        EXPECT_EQ(lirra::sim::crashDumpWaits(), r.waits);
    }
}

// Enumeration does USB work (time), promises no order, and reports devices
// XLink cannot use with a non-success status; skipInvalidDevices drops them.
TEST_F(Faithful, EnumerationTakesTimeAndOrderIsNotPromised) {
    lirra::sim::loadScenario(R"({"timeScale": 1, "enumerationMs": 40, "cameras": [{"mxid": "A"}, {"mxid": "B"}, {"mxid": "C"}]})");
    const auto t0 = std::chrono::steady_clock::now();
    auto first = dai::XLinkConnection::getAllConnectedDevices();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms);  // a lower bound: the search sleeps at least that long
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].mxid, "A");
    EXPECT_EQ(dai::XLinkConnection::getAllConnectedDevices()[0].mxid, "A");

    lirra::sim::loadScenario(R"({"enumerationMs": 0, "enumerationOrderVaries": true, "cameras": [{"mxid": "A"}, {"mxid": "B"}, {"mxid": "C"}]})");
    std::set<std::string> firsts;
    for(int i = 0; i < 3; ++i) {
        const auto devs = dai::XLinkConnection::getAllConnectedDevices();
        ASSERT_EQ(devs.size(), 3u);
        firsts.insert(devs[0].mxid);
    }
    EXPECT_EQ(firsts.size(), 3u);
}

// depthai-core's own searches (XLinkFindFirstSuitableDevice in rounds) see
// the bus only at the end of an enumeration: a device already listed still
// costs a round. bootBootloader's search returns the camera in bootloader
// state with its MX id, which the library walks on with.
TEST_F(Faithful, SearchesGoInEnumerationRounds) {
    lirra::sim::loadScenario(R"({"timeScale": 1, "enumerationMs": 40, "cameras": [{"mxid": "MXA", "name": "1.1",)"
                             R"( "state": "camera-mode", "offBusMs": 20, "latencyMs": 5}]})");
    const auto inCameraMode = dai::XLinkConnection::getAllConnectedDevices();
    ASSERT_EQ(inCameraMode.size(), 1u);
    const auto t0 = std::chrono::steady_clock::now();
    const dai::DeviceInfo returned = dai::XLinkConnection::bootBootloader(inCameraMode[0]);
    // Lower bounds only: the camera is back after 20 ms, seen at the end of
    // the first round (40 ms) at the earliest.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms);
    EXPECT_EQ(returned.mxid, "MXA");
    EXPECT_EQ(returned.state, X_LINK_BOOTLOADER);

    lirra::sim::loadScenario(R"({"timeScale": 1, "enumerationMs": 40, "cameras": [{"mxid": "MXA", "name": "1.1",)"
                             R"( "state": "unbooted", "uploadMs": 0, "bootMs": 0, "latencyMs": 5}]})");
    const auto before = lirra::sim::searchSlack();
    {
        simtest::TestPipeline p;
        dai::Device device(p.pipeline, only(X_LINK_UNBOOTED), dai::UsbSpeed::SUPER_PLUS);
        // The search before the upload found a camera that was listed all
        // along, one round after it started.
        EXPECT_GE(lirra::sim::searchSlack() - before, 40ms);
        device.close();
    }
}

TEST_F(Faithful, InvalidDevicesAreSkippedOnRequestAndCannotBeBooted) {
    lirra::sim::loadScenario(oneCamera("unbooted", R"(, "status": "insufficient-permissions")"));
    EXPECT_TRUE(dai::XLinkConnection::getAllConnectedDevices().empty());
    EXPECT_TRUE(dai::DeviceBase::getAllAvailableDevices().empty());
    const auto all = dai::XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, false);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].status, X_LINK_INSUFFICIENT_PERMISSIONS);
    EXPECT_EQ(all[0].state, X_LINK_UNBOOTED);
    simtest::TestPipeline p;
    const std::string msg = messageOf([&] { dai::Device d(p.pipeline, all[0], dai::UsbSpeed::SUPER_PLUS); });
    EXPECT_EQ(msg.rfind("Failed to find device (", 0), 0u) << msg;

    lirra::sim::loadScenario(oneCamera("camera-mode", R"(, "status": "insufficient-permissions")"));
    const auto cam = dai::XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, false).at(0);
    EXPECT_EQ(messageOf([&] { dai::XLinkConnection::bootBootloader(cam); }), "Couldn't boot device to bootloader - X_LINK_INSUFFICIENT_PERMISSIONS");
    EXPECT_EQ(lirra::sim::cameraState("MXA"), std::optional<std::string>("camera-mode"));

    EXPECT_THROW(lirra::sim::loadScenario(oneCamera("unbooted", R"(, "status": "forbidden")")), std::invalid_argument);
}

// The camera's ISP only scales down (numerator 1..16, denominator 1..32):
// the pipeline does not start with any other scale, and no frame is ever
// larger than the sensor.
TEST_F(Faithful, IspScaleBeyondTheIspIsRefusedAtPipelineStart) {
    lirra::sim::loadScenario(oneCamera("booted"));
    const struct {
        int num, den;
        const char* scale;  // nullptr: accepted
    } rows[] = {{4, 1, "4/1"}, {2, 1, "2/1"},   {17, 32, "17/32"}, {1, 33, "1/33"}, {0, 2, "0/2"},
                {3, 2, "3/2"}, {1, 1, nullptr}, {16, 32, nullptr}, {1, 32, nullptr}};
    for(const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.num) + "/" + std::to_string(r.den));
        ASSERT_TRUE(lirra::sim::waitForState("MXA", "booted", 10s));
        simtest::TestPipeline p(30.f, 0, 0);
        p.camera->setIspScale(r.num, r.den);
        if(r.scale) {
            EXPECT_EQ(messageOf([&] { dai::Device d(p.pipeline, only(X_LINK_BOOTED), dai::UsbSpeed::SUPER_PLUS); }),
                      std::string("ColorCamera: ISP scale ") + r.scale +
                          " is not supported (the ISP only scales down: numerator 1..16, denominator 1..32, numerator <= denominator)");
            EXPECT_EQ(lirra::sim::liveCounts().threads, 0);
        } else {
            dai::Device d(p.pipeline, only(X_LINK_BOOTED), dai::UsbSpeed::SUPER_PLUS);
            auto f = simtest::nextFrame(d.getOutputQueue("video", 1, false));
            ASSERT_NE(f, nullptr);
            EXPECT_LE(f->getWidth(), 3840u);
            EXPECT_LE(f->getHeight(), 2160u);
        }
    }
}

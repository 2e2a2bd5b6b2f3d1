// Discovery, boot transitions, faults, scenarios and the API's error texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <type_traits>

#include "SimTestSupport.hpp"

using namespace std::chrono_literals;
using simtest::messageOf;
using simtest::oneCamera;

namespace {

using simtest::only;

// Gives each test a simulator in its built-in state and checks afterwards that the test left
// nothing open. The simulator is reached through free functions and keeps its state for the whole
// process, so a scenario, an injected failure or an environment variable set by one test would
// otherwise reach the next. A test loads its own scenario, drives it through the dai classes, and
// looks behind the bus with cameraState() and liveCounts().
class Sim : public ::testing::Test {
 protected:
    void SetUp() override {
        // Cleared before reset(), since the first bus call after a reset loads whatever file this
        // variable names. A value inherited from the shell would replace the built-in scenario.
        unsetenv("LIRRA_SIM_SCENARIO");
        lirra::sim::reset();
    }
    void TearDown() override {
        // Ends injected failures, including the unlimited kind (-1) that stays on when a test
        // stops before clearing it.
        lirra::sim::failEnumerations(0, "");
        // TearDown runs after the test body has returned, so its local devices and queues are
        // already destroyed and anything still counted here has leaked. The counts are read before
        // reset(), while they still describe the test. Pending transitions are not checked: a
        // camera may still be rebooting after its device was closed.
        const auto c = lirra::sim::liveCounts();
        EXPECT_EQ(c.deviceConnections, 0);
        EXPECT_EQ(c.queues, 0);
        EXPECT_EQ(c.threads, 0);
        lirra::sim::reset();
    }
};

}  // namespace

// --- XLink view ------------------------------------------------------------

TEST_F(Sim, BuiltInScenarioIsOneFirstGenerationCameraInCameraMode) {
    auto devs = dai::XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, true, X_LINK_MYRIAD_X);
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].getMxId(), "1844301011B546F500");
    EXPECT_EQ(devs[0].name, "1.1");
    // Camera mode has no XLink state of its own. The bus shows it as X_LINK_BOOTED, just like a
    // camera running uploaded firmware, and only cameraState() below tells the two apart.
    EXPECT_EQ(devs[0].state, X_LINK_BOOTED);
    EXPECT_EQ(devs[0].protocol, X_LINK_USB_VSC);
    EXPECT_EQ(devs[0].platform, X_LINK_MYRIAD_X);
    EXPECT_EQ(devs[0].status, X_LINK_SUCCESS);
    EXPECT_EQ(lirra::sim::cameraState("1844301011B546F500"), std::optional<std::string>("camera-mode"));
}

TEST_F(Sim, ListsCamerasInScenarioOrderWithTheirStates) {
    // The bus names are out of order on purpose (1.4, 1.2, 1.3, 1.1, 2.1), so a listing sorted by
    // name would fail the comparison below.
    lirra::sim::loadScenario(R"({"cameras": [
        {"mxid": "C1", "name": "1.4", "state": "flash-booted"},
        {"mxid": "C2", "name": "1.2", "state": "bootloader"},
        {"mxid": "C3", "name": "1.3", "state": "unbooted"},
        {"mxid": "C4", "name": "1.1", "state": "booted"},
        {"mxid": "C5", "name": "2.1", "state": "camera-mode"}]})");
    auto devs = dai::XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, true, X_LINK_MYRIAD_X);
    ASSERT_EQ(devs.size(), 5u);
    const struct {
        const char* mxid;
        const char* name;
        XLinkDeviceState_t state;
    } expected[] = {{"C1", "1.4", X_LINK_FLASH_BOOTED},
                    {"C2", "1.2", X_LINK_BOOTLOADER},
                    {"C3", "1.3", X_LINK_UNBOOTED},
                    {"C4", "1.1", X_LINK_BOOTED},
                    {"C5", "2.1", X_LINK_BOOTED}};
    // The index is streamed into each check because the failing line alone would not say which
    // camera differed.
    for(std::size_t i = 0; i < devs.size(); ++i) {
        EXPECT_EQ(devs[i].mxid, expected[i].mxid) << i;
        EXPECT_EQ(devs[i].name, expected[i].name) << i;
        EXPECT_EQ(devs[i].state, expected[i].state) << i;
    }
    // Filters: state, platform; available = not BOOTED.
    EXPECT_EQ(dai::XLinkConnection::getAllConnectedDevices(X_LINK_BOOTED, true, X_LINK_MYRIAD_X).size(), 2u);
    EXPECT_TRUE(dai::XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, true, X_LINK_MYRIAD_2).empty());
    EXPECT_EQ(dai::XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, true, X_LINK_ANY_PLATFORM).size(), 5u);
    // Of the five cameras, C4 and C5 are X_LINK_BOOTED and drop out. The three that remain keep
    // their scenario order.
    auto avail = dai::DeviceBase::getAllAvailableDevices();
    ASSERT_EQ(avail.size(), 3u);
    EXPECT_EQ(avail[0].mxid, "C1");
    EXPECT_EQ(avail[1].mxid, "C2");
    EXPECT_EQ(avail[2].mxid, "C3");
    // The result is a tuple: first whether the id was found, then the DeviceInfo.
    auto byId = dai::XLinkConnection::getDeviceByMxId("C3");
    EXPECT_TRUE(std::get<0>(byId));
    EXPECT_EQ(std::get<1>(byId).name, "1.3");
}

TEST_F(Sim, DeviceInfoConstructorsAndText) {
    // The one-string constructor sorts its argument by form: the dotted "1.2.3" becomes a bus
    // name, the plain id below an MX id. The field that was not given stays empty.
    dai::DeviceInfo byName("1.2.3");
    EXPECT_EQ(byName.name, "1.2.3");
    EXPECT_EQ(byName.mxid, "");
    dai::DeviceInfo byId("14442C10D13EABCE00");
    EXPECT_EQ(byId.mxid, "14442C10D13EABCE00");
    EXPECT_EQ(byId.name, "");
    EXPECT_EQ(byId.state, X_LINK_ANY_STATE);
    EXPECT_EQ(byId.protocol, X_LINK_ANY_PROTOCOL);
    dai::DeviceInfo full("1.1", "MX", X_LINK_BOOTLOADER, X_LINK_USB_VSC, X_LINK_MYRIAD_X, X_LINK_SUCCESS);
    EXPECT_EQ(full.toString(), "DeviceInfo(name=1.1, mxid=MX, X_LINK_BOOTLOADER, X_LINK_USB_VSC, X_LINK_MYRIAD_X, X_LINK_SUCCESS)");
    // A round trip through XLink's C descriptor. toString() prints all six fields, so comparing
    // the two texts compares every field at once.
    dai::DeviceInfo round(full.getXLinkDeviceDesc());
    EXPECT_EQ(round.toString(), full.toString());
    // Two names for one value, so a switch cannot have a case for each of them.
    EXPECT_EQ(static_cast<int>(X_LINK_BOOTED_NON_EXCLUSIVE), static_cast<int>(X_LINK_FLASH_BOOTED));
    EXPECT_EQ(static_cast<int>(X_LINK_MYRIAD_X), 2480);
    EXPECT_EQ(static_cast<int>(X_LINK_ANY_PROTOCOL), 6);
    EXPECT_STREQ(XLinkErrorToStr(X_LINK_DEVICE_NOT_FOUND), "X_LINK_DEVICE_NOT_FOUND");
}

TEST_F(Sim, EnumerationFailuresAreInjectedAndCounted) {
    lirra::sim::loadScenario(oneCamera("bootloader"));
    // The counter is compared as a difference, so the test does not depend on where it stood
    // beforehand.
    const int before = lirra::sim::enumerationCount();
    // A positive count is used up by the calls: the next two enumerations throw this text and the
    // third works again.
    lirra::sim::failEnumerations(2, "Couldn't retrieve all connected devices");
    for(int i = 0; i < 2; ++i) {
        EXPECT_EQ(messageOf([] { dai::XLinkConnection::getAllConnectedDevices(); }), "Couldn't retrieve all connected devices");
    }
    EXPECT_EQ(dai::XLinkConnection::getAllConnectedDevices().size(), 1u);
    // A negative count never runs out; it lasts until it is set to 0. The injection also reaches
    // getAllAvailableDevices(), which enumerates the bus itself.
    lirra::sim::failEnumerations(-1, "boom");
    for(int i = 0; i < 5; ++i) EXPECT_THROW(dai::DeviceBase::getAllAvailableDevices(), std::runtime_error);
    lirra::sim::failEnumerations(0, "");
    EXPECT_EQ(dai::DeviceBase::getAllAvailableDevices().size(), 1u);
    // Calls that threw are counted too: 2 failed, 1 good, 5 failed, 1 good, so 9. Each
    // getAllAvailableDevices() adds exactly one.
    EXPECT_EQ(lirra::sim::enumerationCount() - before, 2 + 1 + 5 + 1);
}

TEST_F(Sim, PlugAndUnplug) {
    // An empty camera list is a valid scenario; only leaving the field out is an error.
    lirra::sim::loadScenario(R"({"cameras": []})");
    EXPECT_TRUE(dai::XLinkConnection::getAllConnectedDevices().empty());
    // The name is left out here, as a camera needs no more than its MX id. A plugged camera goes
    // to the end of the list, so P1 stays ahead of P2.
    lirra::sim::plug(R"({"mxid": "P1", "state": "unbooted"})");
    lirra::sim::plug(R"({"mxid": "P2", "state": "bootloader", "name": "3.1"})");
    auto devs = dai::XLinkConnection::getAllConnectedDevices();
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_EQ(devs[0].mxid, "P1");
    EXPECT_EQ(devs[1].name, "3.1");
    // Refused because P1 is still plugged in: MX ids are unique across the bus, for plug() as for
    // a scenario's list.
    EXPECT_THROW(lirra::sim::plug(R"({"mxid": "P1"})"), std::invalid_argument);
    // Unplugging removes the camera altogether. cameraState() then has no value, whereas a camera
    // that is merely rebooting is in the state "off-bus".
    lirra::sim::unplug("P1");
    devs = dai::XLinkConnection::getAllConnectedDevices();
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].mxid, "P2");
    EXPECT_EQ(lirra::sim::cameraState("P1"), std::nullopt);
    lirra::sim::unplug("nobody");  // ignored
}

// --- Scenarios -------------------------------------------------------------

TEST_F(Sim, BadScenarioTextIsRejectedWithAClearMessage) {
    // Each row pairs a scenario with a fragment its error must contain, usually the path of the
    // offending field. Some rows sit just past a limit: 3600001 against 3600000, 60001 against
    // 60000. Others separate kinds of oversize: 1e300 fits a double and fails the range check,
    // while 1e400 overflows a double and is refused as JSON. 18446744073709551615 is the largest
    // 64-bit unsigned value and is "too large", whereas 99999999999999999999 exceeds 64 bits and
    // no longer counts as a whole number.
    const struct {
        const char* json;
        const char* mentions;
    } cases[] = {
        {"{", "not valid JSON"},
        {"[]", "expected an object"},
        {R"({"timeScale": 1})", "missing required field 'cameras'"},
        {R"({"cameras": {}})", "cameras: expected an array"},
        {R"({"cameras": [{"name": "1.1"}]})", "cameras[0]: missing required field 'mxid'"},
        {R"({"cameras": [{"mxid": "A", "state": "sleeping"}]})", "cameras[0].state: unknown state 'sleeping'"},
        {R"({"cameras": [{"mxid": "A", "usbSpeed": "ultra"}]})", "cameras[0].usbSpeed: unknown speed 'ultra'"},
        {R"({"cameras": [{"mxid": "A", "latencyMs": -1}]})", "cameras[0].latencyMs: must not be negative"},
        {R"({"cameras": [{"mxid": "A", "offBusMs": "long"}]})", "cameras[0].offBusMs: expected a number"},
        {R"({"cameras": [{"mxid": "A", "faults": {"jumpFails": 3}}]})", "cameras[0].faults.jumpFails: expected a text"},
        {R"({"cameras": [{"mxid": "A", "faults": {"explodes": true}}]})", "cameras[0].faults.explodes: unknown fault"},
        {R"({"cameras": [{"mxid": "A", "faults": {"lostAfterFrames": 1.5}}]})", "lostAfterFrames: expected a whole number"},
        {R"({"cameras": [{"mxid": "A", "faults": {"closeFails": 7}}]})", "closeFails: expected a text or true"},
        {R"({"cameras": [{"mxid": "A"}, {"mxid": "A"}]})", "cameras[1].mxid: duplicate MX id 'A'"},
        {R"({"cameras": [{"mxid": "1844301011B546DD01"}]})", "cameras[0].mxid: MX id '1844301011B546DD01' does not end in 00"},
        {R"({"cameras": [{"mxid": "1844301011b546dd0a"}]})", "does not end in 00: real MX ids do"},
        {R"({"cameras": [], "timeScale": "fast"})", "timeScale: expected a number"},
        {R"({"cameras": [], "colour": 1})", "colour: unknown field"},
        // Numbers too large for their field.
        {R"({"cameras": [], "timeScale": 1e300})", "timeScale: too large (at most 1000)"},
        {R"({"cameras": [], "timeScale": 1e400})", "not valid JSON (after field 'timeScale')"},
        {R"({"cameras": [{"mxid": "A", "bootMs": 1e300}]})", "cameras[0].bootMs: too large"},
        {R"({"cameras": [{"mxid": "A", "offBusMs": 3600001}]})", "cameras[0].offBusMs: too large (at most 3600000)"},
        {R"({"cameras": [{"mxid": "A", "uploadMs": 1e20}]})", "cameras[0].uploadMs: too large"},
        {R"({"cameras": [{"mxid": "A", "latencyMs": 60001}]})", "cameras[0].latencyMs: too large (at most 60000)"},
        {R"({"cameras": [{"mxid": "A", "faults": {"lostAfterFrames": 18446744073709551615}}]})", "cameras[0].faults.lostAfterFrames: too large"},
        {R"({"cameras": [{"mxid": "A", "faults": {"sendFailsAfter": 99999999999999999999}}]})", "cameras[0].faults.sendFailsAfter: expected a whole number"},
    };
    for(const auto& c : cases) {
        try {
            lirra::sim::loadScenario(c.json);
            // Records the failure without leaving the loop, so one accepted text does not hide the
            // rows after it.
            ADD_FAILURE() << "accepted: " << c.json;
        } catch(const std::invalid_argument& e) {
            // Only a part of the message is compared, so its wording may grow around the fragment.
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << c.json << " -> " << e.what();
        }
    }
}

// A file named by the environment is loaded lazily: reset() itself does not fail, and the error
// comes out of the next call that needs the scenario, as a std::runtime_error. Loading the same
// file directly with loadScenarioFile() throws std::invalid_argument instead.
TEST_F(Sim, BadScenarioFileFailsTheFirstBusCallNamingTheFile) {
    const std::string path = ::testing::TempDir() + "lirra_bad_scenario.json";
    {
        // The inner block closes the stream, which flushes the text to disk before the simulator
        // reads the file.
        std::ofstream f(path);
        f << R"({"cameras": [{"mxid": "A", "state": "sleeping"}]})";
    }
    setenv("LIRRA_SIM_SCENARIO", path.c_str(), 1);
    // Must follow setenv(): the reset is what makes the next call look at the variable again.
    lirra::sim::reset();
    const std::string msg = messageOf([] { dai::XLinkConnection::getAllConnectedDevices(); });
    EXPECT_NE(msg.find(path), std::string::npos) << msg;
    EXPECT_NE(msg.find("unknown state 'sleeping'"), std::string::npos) << msg;
    // The first failure does not use the error up. Fetching the firmware and constructing a device
    // fail as well, for they need the scenario too.
    EXPECT_THROW(dai::DeviceBase::getEmbeddedDeviceBinary(false), std::runtime_error);
    EXPECT_THROW(dai::Device(simtest::TestPipeline().pipeline, dai::UsbSpeed::SUPER_PLUS), std::runtime_error);

    // A number the JSON library itself cannot hold, and a huge time scale:
    // the loader's own message, with the file and the field.
    for(const char* text : {R"({"timeScale": 1e400, "cameras": []})", R"({"timeScale": 1e300, "cameras": []})"}) {
        {
            std::ofstream f(path);
            f << text;
        }
        // The path is unchanged but the file's contents are new, so the simulator has to be reset
        // to read it again.
        lirra::sim::reset();
        const std::string huge = messageOf([] { dai::XLinkConnection::getAllConnectedDevices(); });
        EXPECT_NE(huge.find(path), std::string::npos) << huge;
        EXPECT_NE(huge.find("timeScale"), std::string::npos) << huge;
        try {
            lirra::sim::loadScenarioFile(path);
            ADD_FAILURE() << "accepted: " << text;
        } catch(const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }

    // A file that does not exist is reported in the same way, with its path in the message.
    const std::string missing = ::testing::TempDir() + "lirra_no_such_scenario.json";
    setenv("LIRRA_SIM_SCENARIO", missing.c_str(), 1);
    lirra::sim::reset();
    EXPECT_NE(messageOf([] { dai::XLinkConnection::getAllConnectedDevices(); }).find(missing), std::string::npos);

    {
        std::ofstream f(path);
        f << oneCamera("bootloader");
    }
    setenv("LIRRA_SIM_SCENARIO", path.c_str(), 1);
    lirra::sim::reset();
    // Shows that the file was really used: its camera is MXA in the bootloader, while the built-in
    // scenario has a different camera in camera mode.
    EXPECT_EQ(only(X_LINK_BOOTLOADER).mxid, "MXA");
    // Unset before the file is deleted, so that no later reset leads back to a path that is gone.
    unsetenv("LIRRA_SIM_SCENARIO");
    std::remove(path.c_str());
}

// --- The walk from camera mode to running firmware ---------------------------

TEST_F(Sim, WalkFromCameraModeToFirmwareAndBackAfterClose) {
    lirra::sim::loadScenario(oneCamera("camera-mode"));
    const auto booted = only(X_LINK_BOOTED);

    // A concurrent poller sees the camera leave the bus in between.
    std::atomic<bool> sawOffBus{false}, stop{false};
    // The time scale of 0.01 makes the camera's absence very short, hence a poll every
    // millisecond. The flags are atomic because this thread and the test thread share them.
    std::thread poller([&] {
        while(!stop) {
            if(dai::XLinkConnection::getAllConnectedDevices().empty()) sawOffBus = true;
            std::this_thread::sleep_for(1ms);
        }
    });

    // Blocks until the camera is back on the bus, so the returned info already carries the new
    // state, with the same MX id and name.
    const auto bl = dai::XLinkConnection::bootBootloader(booted);
    EXPECT_EQ(bl.state, X_LINK_BOOTLOADER);
    EXPECT_EQ(bl.mxid, "MXA");
    EXPECT_EQ(bl.name, "1.1");
    EXPECT_EQ(lirra::sim::cameraState("MXA"), std::optional<std::string>("bootloader"));

    {
        // The loader lives only in this block, so its connection is closed before the wait for the
        // ROM state below.
        dai::DeviceBootloader loader(bl, false);
        EXPECT_EQ(lirra::sim::liveCounts().deviceConnections, 1);
        loader.bootUsbRomBootloader();
    }
    // The reboot finishes in its own time after the request, so the state has to be waited for. It
    // is an ASSERT because the rest of the walk needs the unbooted camera.
    ASSERT_TRUE(lirra::sim::waitForState("MXA", "unbooted", 10s));
    const auto rom = only(X_LINK_UNBOOTED);

    simtest::TestPipeline p;
    {
        dai::Device device(p.pipeline, rom, dai::UsbSpeed::SUPER_PLUS);
        EXPECT_EQ(lirra::sim::cameraState("MXA"), std::optional<std::string>("booted"));
        EXPECT_EQ(device.getMxId(), "MXA");
        // The speed passed to the constructor is an upper limit. SUPER_PLUS was allowed, but the
        // scenario's camera is "super", and the lower of the two applies.
        EXPECT_EQ(device.getUsbSpeed(), dai::UsbSpeed::SUPER);
        auto names = device.getCameraSensorNames();
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names.begin()->first, dai::CameraBoardSocket::CAM_A);
        EXPECT_EQ(names.begin()->second, "IMX378");
        EXPECT_EQ(only(X_LINK_BOOTED).mxid, "MXA");
        auto counts = lirra::sim::liveCounts();
        EXPECT_EQ(counts.deviceConnections, 1);
        // One queue for each XLink stream of the pipeline, "video" and "control". They exist from
        // construction, before the test has asked for any queue.
        EXPECT_EQ(counts.queues, 2);
        EXPECT_EQ(counts.threads, 3);  // the camera's stream, the "video" reader, the "control" writer
        device.close();
        EXPECT_TRUE(device.isClosed());
        device.close();  // idempotent
        // Taken while the device object is still in scope: close() itself, not the destructor,
        // ends the connection and the threads.
        counts = lirra::sim::liveCounts();
        EXPECT_EQ(counts.deviceConnections, 0);
        EXPECT_EQ(counts.threads, 0);
    }
    // The camera goes back to the state its scenario gave it, camera mode, and not to the unbooted
    // state the device was opened from.
    ASSERT_TRUE(lirra::sim::waitForState("MXA", "camera-mode", 10s));
    stop = true;
    // Joined before the flag is checked, so the poller has finished writing and has watched the
    // whole walk.
    poller.join();
    EXPECT_TRUE(sawOffBus);
    EXPECT_EQ(lirra::sim::liveCounts().pendingTransitions, 0);
}

TEST_F(Sim, DeviceConstructorBootsFromEachStateAndRebootsIntoIt) {
    // Camera mode is missing here because a device cannot be opened on it. "booted" can be, though
    // the bus shows both as X_LINK_BOOTED.
    const struct {
        const char* state;
        XLinkDeviceState_t xlink;
    } cases[] = {{"unbooted", X_LINK_UNBOOTED}, {"bootloader", X_LINK_BOOTLOADER}, {"flash-booted", X_LINK_FLASH_BOOTED}, {"booted", X_LINK_BOOTED}};
    for(const auto& c : cases) {
        SCOPED_TRACE(c.state);
        lirra::sim::loadScenario(oneCamera(c.state));
        const auto info = only(c.xlink);
        simtest::TestPipeline p;
        // Held by pointer so that the device can be destroyed before the wait at the end of the
        // loop body, which needs the camera to have been let go.
        auto device = std::make_unique<dai::Device>(p.pipeline, info, dai::UsbSpeed::SUPER_PLUS);
        EXPECT_EQ(lirra::sim::cameraState("MXA"), std::optional<std::string>("booted"));
        // A frame shows that the pipeline is running, which the "booted" state alone would not.
        // nextFrame() gives up with nullptr after ten seconds.
        EXPECT_NE(simtest::nextFrame(device->getOutputQueue("video", 1, false)), nullptr);
        device.reset();  // destruction closes
        EXPECT_TRUE(lirra::sim::waitForState("MXA", c.state, 10s));
    }
}

TEST_F(Sim, DeviceWithoutInfoPicksTheFirstAvailableCamera) {
    lirra::sim::loadScenario(R"({"timeScale": 0.01, "cameras": [
        {"mxid": "CM", "state": "camera-mode"}, {"mxid": "BL", "state": "bootloader"}, {"mxid": "UB", "state": "unbooted"}]})");
    simtest::TestPipeline p;
    // CM is listed first but counts as in use, so it is passed over. BL and UB are both available,
    // and the earlier one wins.
    dai::Device device(p.pipeline, dai::UsbSpeed::SUPER_PLUS);
    EXPECT_EQ(device.getMxId(), "BL");
}

TEST_F(Sim, NoAvailableDevicesMessages) {
    // The constructor without a DeviceInfo keeps searching for this many milliseconds before it
    // gives up. 50 keeps the two failing searches below short.
    setenv("DEPTHAI_SEARCH_TIMEOUT", "50", 1);
    simtest::TestPipeline p;
    lirra::sim::loadScenario(R"({"timeScale": 0.01, "cameras": []})");
    EXPECT_EQ(messageOf([&] { dai::Device d(p.pipeline, dai::UsbSpeed::SUPER_PLUS); }), "No available devices");
    lirra::sim::loadScenario(oneCamera("camera-mode"));
    // A camera that is present but unavailable changes the message, which then gives the number of
    // connected devices.
    EXPECT_EQ(messageOf([&] { dai::Device d(p.pipeline, dai::UsbSpeed::SUPER_PLUS); }), "No available devices (1 connected, but in use)");
    unsetenv("DEPTHAI_SEARCH_TIMEOUT");
}

TEST_F(Sim, DeviceOnACameraInCameraModeOrAnUnknownStateFails) {
    lirra::sim::loadScenario(oneCamera("camera-mode"));
    simtest::TestPipeline p;
    const auto info = only(X_LINK_BOOTED);
    // The info says X_LINK_BOOTED, as it would for running firmware, so the refusal depends on
    // what the camera really is and not on the listed state.
    EXPECT_THROW(dai::Device(p.pipeline, info, dai::UsbSpeed::SUPER_PLUS), std::runtime_error);
    auto odd = info;
    // The cast makes a state value the constructor does not recognise. It gets a message of its
    // own, different from that of a camera that was looked for and not found.
    odd.state = static_cast<XLinkDeviceState_t>(7);
    EXPECT_EQ(messageOf([&] { dai::Device d(p.pipeline, odd, dai::UsbSpeed::SUPER_PLUS); }), "Cannot find any device with given deviceInfo");
    // Neither refused attempt may have moved the camera.
    EXPECT_EQ(lirra::sim::cameraState("MXA"), std::optional<std::string>("camera-mode"));
}

TEST_F(Sim, DeviceBootloaderRefusesABootedDevice) {
    for(const char* state : {"camera-mode", "booted"}) {
        lirra::sim::loadScenario(oneCamera(state));
        const auto info = only(X_LINK_BOOTED);
        // Both cameras are listed as X_LINK_BOOTED, so the bootloader class turns them away with
        // the same text.
        EXPECT_EQ(messageOf([&] { dai::DeviceBootloader bl(info, false); }), "Device not in UNBOOTED, BOOTLOADER or FLASH_BOOTED state") << state;
    }
}

TEST_F(Sim, OverloadResolutionMatchesTheLibrary) {
    lirra::sim::loadScenario(oneCamera("bootloader"));
    const auto info = only(X_LINK_BOOTLOADER);
    simtest::TestPipeline p;
    // The literal 0 selects the dai::Path overloads: a null const char*
    // path, which std::string rejects.
    EXPECT_THROW(dai::DeviceBootloader(info, 0), std::logic_error);
    EXPECT_THROW(dai::Device(p.pipeline, info, 0), std::logic_error);
    // A real bool selects the bool template; a UsbSpeed the speed overload.
    {
        dai::DeviceBootloader bl(info, false);
        EXPECT_FALSE(bl.isClosed());
    }
    static_assert(std::is_constructible<dai::DeviceBootloader, const dai::DeviceInfo&, bool>::value, "");
    static_assert(std::is_constructible<dai::Device, const dai::Pipeline&, const dai::DeviceInfo&, dai::UsbSpeed>::value, "");
    // UsbSpeed is a scoped enum, so no integer converts to it. This is why the literal 0 above
    // cannot reach the speed overload.
    static_assert(!std::is_convertible<int, dai::UsbSpeed>::value, "");
    // The next three checks fix return types at compile time: the node and input setters return
    // void, so calls on them cannot be chained, while CameraControl's setter returns the object
    // and allows it.
    static_assert(std::is_same<decltype(std::declval<dai::node::ColorCamera&>().setFps(1.f)), void>::value, "");
    static_assert(std::is_same<decltype(std::declval<dai::CameraControl&>().setBrightness(1)), dai::CameraControl&>::value, "");
    static_assert(std::is_same<decltype(std::declval<dai::Node::Input&>().setQueueSize(1)), void>::value, "");
}

// --- Faults ----------------------------------------------------------------

TEST_F(Sim, JumpFaults) {
    // oneCamera() pastes its second argument straight after the last field of the camera, so the
    // text has to begin with a comma.
    lirra::sim::loadScenario(oneCamera("camera-mode", R"(, "faults": {"jumpFails": "Couldn't boot device to bootloader - X_LINK_ERROR"})"));
    auto info = only(X_LINK_BOOTED);
    EXPECT_EQ(messageOf([&] { dai::XLinkConnection::bootBootloader(info); }), "Couldn't boot device to bootloader - X_LINK_ERROR");
    // The request reported a failure, yet the camera jumps.
    ASSERT_TRUE(lirra::sim::waitForState("MXA", "bootloader", 10s));
    // Loading the scenario again puts the camera back in camera mode. The info taken earlier still
    // fits, as id, name and state are the same.
    lirra::sim::loadScenario(oneCamera("camera-mode", R"(, "faults": {"jumpFails": "X", "staysInCameraMode": true})"));
    EXPECT_EQ(messageOf([&] { dai::XLinkConnection::bootBootloader(info); }), "X");
    // That nothing happens can only be shown by letting time pass, so this always waits the full
    // 50 ms. The scaled delays make that enough to notice a jump.
    EXPECT_FALSE(lirra::sim::waitForState("MXA", "off-bus", 50ms));
    EXPECT_EQ(lirra::sim::cameraState("MXA"), std::optional<std::string>("camera-mode"));

    // Replaces the earlier faults instead of adding to them: jumpFails is gone, so the request
    // goes through and the call fails later, when no bootloader turns up on the bus.
    lirra::sim::setFaults("MXA", R"({"staysInCameraMode": true})");
    const std::string msg = messageOf([&] { dai::XLinkConnection::bootBootloader(info); });
    EXPECT_EQ(msg, "Failed to find device (" + info.toString() + "), error message: X_LINK_DEVICE_NOT_FOUND");
    EXPECT_EQ(lirra::sim::cameraState("MXA"), std::optional<std::string>("camera-mode"));

    // An empty object clears all faults, and the same info now boots normally.
    lirra::sim::setFaults("MXA", "{}");
    EXPECT_EQ(dai::XLinkConnection::bootBootloader(info).state, X_LINK_BOOTLOADER);
    // Unlike unplug(), which ignores an unknown id, setFaults() rejects one.
    EXPECT_THROW(lirra::sim::setFaults("nobody", "{}"), std::invalid_argument);
}

TEST_F(Sim, RomBootFaults) {
    lirra::sim::loadScenario(oneCamera("bootloader", R"(, "faults": {"romBootFails": "Error trying to connect to device"})"));
    auto info = only(X_LINK_BOOTLOADER);
    {
        dai::DeviceBootloader bl(info, false);
        EXPECT_EQ(messageOf([&] { bl.bootUsbRomBootloader(); }), "Error trying to connect to device");
    }
    // The failed request left the camera in the bootloader, so the info can be used again for the
    // next fault.
    EXPECT_EQ(lirra::sim::cameraState("MXA"), std::optional<std::string>("bootloader"));

    lirra::sim::setFaults("MXA", R"({"staysInBootloader": true})");
    {
        // The ignored request blocks until the connection is closed.
        dai::DeviceBootloader bl(info, false);
        // The request runs on its own thread because it would block this one, leaving nobody to
        // close the connection. Which of the two goes first is not fixed, so either outcome is
        // accepted.
        std::thread request([&] {
            // Ended by the close (the read's failure is swallowed), or closed
            // before the request went out.
            const std::string m = messageOf([&] { bl.bootUsbRomBootloader(); });
            EXPECT_TRUE(m == "<no exception>" || m == "Error trying to connect to device") << m;
        });
        bl.close();
        // The thread uses the loader by reference, so it must end before the loader goes out of
        // scope.
        request.join();
    }
    EXPECT_FALSE(lirra::sim::waitForState("MXA", "unbooted", 100ms));
    EXPECT_EQ(lirra::sim::cameraState("MXA"), std::optional<std::string>("bootloader"));

    // The camera reappears under another MX id at the same bus name. The wait therefore has to ask
    // for MXB, and the name is what still ties it to the camera that left.
    lirra::sim::setFaults("MXA", R"({"returnsAs": "MXB"})");
    {
        dai::DeviceBootloader bl(info, false);
        bl.bootUsbRomBootloader();
    }
    ASSERT_TRUE(lirra::sim::waitForState("MXB", "unbooted", 10s));
    const auto rom = only(X_LINK_UNBOOTED);
    EXPECT_EQ(rom.mxid, "MXB");
    EXPECT_EQ(rom.name, "1.1");
}

TEST_F(Sim, UploadFailsLeavesTheCameraWhereItWas) {
    lirra::sim::loadScenario(oneCamera("unbooted", R"(, "faults": {"uploadFails": "Failed to boot device!"})"));
    simtest::TestPipeline p;
    const auto info = only(X_LINK_UNBOOTED);
    // The scenario's text comes out of the constructor unchanged, and no device object comes into
    // being.
    EXPECT_EQ(messageOf([&] { dai::Device d(p.pipeline, info, dai::UsbSpeed::SUPER_PLUS); }), "Failed to boot device!");
    EXPECT_EQ(lirra::sim::cameraState("MXA"), std::optional<std::string>("unbooted"));
}

TEST_F(Sim, StaleDeviceInfoIsNotFound) {
    lirra::sim::loadScenario(oneCamera("bootloader"));
    simtest::TestPipeline p;
    auto info = only(X_LINK_BOOTLOADER);
    // The id and name still match a camera on the bus; the wrong state alone is enough for the
    // lookup to fail.
    info.state = X_LINK_UNBOOTED;  // the camera is not in that state
    const std::string msg = messageOf([&] { dai::Device d(p.pipeline, info, dai::UsbSpeed::SUPER_PLUS); });
    // rfind() with position 0 tests for a prefix. The rest of the message describes the device and
    // is not compared.
    EXPECT_EQ(msg.rfind("Failed to find device (", 0), 0u) << msg;
}

TEST_F(Sim, CloseFailures) {
    lirra::sim::loadScenario(oneCamera("booted", R"(, "faults": {"closeFails": "Device close failed"})"));
    simtest::TestPipeline p;
    {
        dai::Device device(p.pipeline, only(X_LINK_BOOTED), dai::UsbSpeed::SUPER_PLUS);
        // The queue is shared, so this handle outlives the close and lets the test see what a late
        // reader gets.
        auto video = device.getOutputQueue("video", 1, false);
        EXPECT_EQ(messageOf([&] { device.close(); }), "Device close failed");
        // Everything was released before the failure was reported.
        EXPECT_TRUE(device.isClosed());
        EXPECT_EQ(lirra::sim::liveCounts().deviceConnections, 0);
        EXPECT_EQ(lirra::sim::liveCounts().threads, 0);
        // A closed queue throws. It does not return nullptr, which a reader would take for "no
        // frame yet".
        EXPECT_THROW(video->tryGet<dai::ImgFrame>(), std::runtime_error);
    }
    // With true instead of a text, close() throws something that does not derive from
    // std::exception, so a caller catching only that type would miss it.
    lirra::sim::setFaults("MXA", R"({"closeFails": true})");
    // The camera is still rebooting after the first close, and only() below needs it back on the
    // bus.
    ASSERT_TRUE(lirra::sim::waitForState("MXA", "booted", 10s));
    dai::Device device(p.pipeline, only(X_LINK_BOOTED), dai::UsbSpeed::SUPER_PLUS);
    bool nonStandard = false;
    try {
        device.close();
    } catch(const std::exception&) {
        ADD_FAILURE() << "expected an exception outside std::exception";
    } catch(...) {
        nonStandard = true;
    }
    EXPECT_TRUE(nonStandard);
}

// --- Pipeline, firmware, assets ------------------------------------------------

TEST_F(Sim, TuningBlobIsReadAtOnce) {
    dai::Pipeline p;
    const std::string missing = "/nonexistent/dir/tuning.bin";
    // The file is read inside the setter, so a bad path fails here and not later when a device is
    // created.
    EXPECT_EQ(messageOf([&] { p.setCameraTuningBlobPath(missing); }), "Cannot load asset, file at path " + missing + " doesn't exist.");
    const std::string path = ::testing::TempDir() + "lirra_tuning.bin";
    {
        std::ofstream f(path, std::ios::binary);
        f << std::string(1000, 'x');
    }
    p.setCameraTuningBlobPath(path);
    ASSERT_TRUE(p.getGlobalProperties().cameraTuningBlobSize.has_value());
    // The file of 1000 bytes is recorded by its size. As its contents were already read, the file
    // can be deleted now.
    EXPECT_EQ(*p.getGlobalProperties().cameraTuningBlobSize, 1000u);
    std::remove(path.c_str());
}

TEST_F(Sim, SerializedSchemaNamesTheNodes) {
    simtest::TestPipeline tp;
    dai::PipelineSchema schema;
    dai::Assets assets;
    std::vector<std::uint8_t> storage;
    tp.pipeline.serialize(schema, assets, storage);
    // A multiset keeps duplicates, so a second node of the same kind would show up as a
    // difference.
    std::multiset<std::string> names;
    for(const auto& kv : schema.nodes) names.insert(kv.second.name);
    EXPECT_EQ(names, (std::multiset<std::string>{"ColorCamera", "XLinkIn", "XLinkOut"}));
    // One link runs from the camera's video to XLinkOut, the other from XLinkIn to the camera's
    // control input.
    EXPECT_EQ(schema.connections.size(), 2u);
    EXPECT_EQ(tp.camera->getResolutionWidth(), 3840);
    EXPECT_EQ(tp.camera->getResolutionHeight(), 2160);
    // Links are checked.
    dai::Pipeline separate;
    auto foreign = separate.create<dai::node::XLinkOut>();
    // The two ends belong to different pipelines, which a link may not cross.
    EXPECT_THROW(tp.camera->video.link(foreign->input), std::logic_error);
    auto in = tp.pipeline.create<dai::node::XLinkIn>();
    auto sink = tp.pipeline.create<dai::node::XLinkOut>();
    in->out.link(sink->input);
    // The identical link was accepted a line earlier; repeating it is the error.
    EXPECT_THROW(in->out.link(sink->input), std::logic_error);
    // A deep copy is independent.
    auto copy = tp.pipeline.clone();
    copy.create<dai::node::XLinkIn>();
    // The original has five nodes by now, three from TestPipeline and the two added above. The
    // copy has six, and adding to it left the original as it was.
    EXPECT_EQ(copy.getAllNodes().size(), tp.pipeline.getAllNodes().size() + 1);

    lirra::sim::loadScenario(R"({"pipelineSerializationFails": true, "cameras": []})");
    // This same pipeline serialized without trouble at the start of the test, so the exception
    // comes from the scenario's flag alone.
    EXPECT_THROW(tp.pipeline.serialize(schema, assets, storage), std::runtime_error);
}

TEST_F(Sim, EmbeddedFirmware) {
    const auto fw = dai::DeviceBase::getEmbeddedDeviceBinary(false, dai::OpenVINO::VERSION_UNIVERSAL);
    // The bounds, 10 and 15 MiB, are wide on purpose: they tell a full firmware image from a bare
    // header without fixing its exact size.
    EXPECT_GT(fw.size(), 10u * 1024 * 1024);
    EXPECT_LT(fw.size(), 15u * 1024 * 1024);
    // Repeated calls must give identical bytes, with or without the version argument.
    EXPECT_EQ(fw, dai::DeviceBase::getEmbeddedDeviceBinary(false));
    EXPECT_EQ(messageOf([] { dai::DeviceBase::getEmbeddedDeviceBinary(false, dai::OpenVINO::VERSION_2020_3); }), "OpenVINO 2020.3 is not available anymore");
    // A build without bundled firmware gives the preboot header only.
    lirra::sim::loadScenario(R"({"embeddedFirmwareMissing": true, "cameras": []})");
    EXPECT_LT(dai::DeviceBase::getEmbeddedDeviceBinary(false).size(), 1024u);
}

// --- Concurrency -----------------------------------------------------------------

TEST_F(Sim, ConcurrentEnumerationDuringAWalk) {
    lirra::sim::loadScenario(oneCamera("camera-mode"));
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> pollers;
    for(int t = 0; t < 3; ++t) {
        pollers.emplace_back([&] {
            // Three pollers call the bus listing, the available list and cameraState() while the
            // camera changes state. Their results are not checked; the point is that none of the
            // calls crashes or throws, as an exception leaving a thread ends the program.
            while(!stop) {
                for(auto& d : dai::XLinkConnection::getAllConnectedDevices()) (void)d.getMxId();
                (void)dai::DeviceBase::getAllAvailableDevices();
                (void)lirra::sim::cameraState("MXA");
                ++calls;
            }
        });
    }
    const auto bl = dai::XLinkConnection::bootBootloader(only(X_LINK_BOOTED));
    {
        dai::DeviceBootloader loader(bl, false);
        loader.bootUsbRomBootloader();
    }
    ASSERT_TRUE(lirra::sim::waitForState("MXA", "unbooted", 10s));
    simtest::TestPipeline p;
    {
        dai::Device device(p.pipeline, only(X_LINK_UNBOOTED), dai::UsbSpeed::SUPER_PLUS);
        // The queue holds one frame and does not block, so a slow reader gets a recent frame and
        // never holds up the stream. The device closes at the end of this block, which starts the
        // return to camera mode.
        EXPECT_NE(simtest::nextFrame(device.getOutputQueue("video", 1, false)), nullptr);
    }
    stop = true;
    for(auto& t : pollers) t.join();
    // Guards against an empty pass, in which the walk ended before any poller had completed a
    // round.
    EXPECT_GT(calls.load(), 0);
    EXPECT_TRUE(lirra::sim::waitForState("MXA", "camera-mode", 10s));
}

// CameraDemandWatcher on the simulated CoreMediaIO. Listeners are delivered on
// the watcher's queue; each test settles (bounded) after every change.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "CameraDemandWatcher.hpp"
#include "LirraConstants.hpp"
#include "TestSupport.hpp"

namespace lirra {
namespace {

using platform::CMIOObjectPropertyAddress;
using platform::LogLevel;
using Faults = standin::SimulatedCoreMediaIO::Faults;

// The object whose property is the device list, and the "1" in the log texts expected below.
constexpr platform::CMIOObjectID systemObject = 1;
// Each address is a selector, a scope and an element. The stream list is asked for in the input
// scope, the others in the global one.
constexpr CMIOObjectPropertyAddress devices{platform::fourCharCode("dev#"), platform::fourCharCode("glob"), 0};
constexpr CMIOObjectPropertyAddress uid{platform::fourCharCode("uid "), platform::fourCharCode("glob"), 0};
constexpr CMIOObjectPropertyAddress streams{platform::fourCharCode("stm#"), platform::fourCharCode("inpt"), 0};
constexpr CMIOObjectPropertyAddress direction{platform::fourCharCode("sdir"), platform::fourCharCode("glob"), 0};
// The string property that carries the demand: "1" is reported as true, "0" as false, and other
// text is not reported.
constexpr CMIOObjectPropertyAddress demand{platform::fourCharCode("lrdm"), platform::fourCharCode("glob"), 0};

// The status used for each refused read, registration and removal. It shows up in decimal in the
// expected log texts.
constexpr platform::OSStatus refused = platform::kCMIOHardwareIllegalOperationError;

// Fails only the size query, the step before a list is read.
Faults sizeRefused(platform::OSStatus status) {
    Faults faults;
    faults.sizeStatus = status;
    return faults;
}
// Makes the size query answer a made-up number of bytes while the stored value stays as it is.
Faults sizeReported(std::uint32_t size) {
    Faults faults;
    faults.reportedSize = size;
    return faults;
}
// A refused read; with `size`, the size query answers that instead of the real size.
Faults readRefused(std::optional<std::uint32_t> size = std::nullopt) {
    Faults faults;
    faults.readStatus = refused;
    faults.reportedSize = size;
    return faults;
}
// A read reporting `used` bytes filled.
Faults filled(std::uint32_t used, std::optional<std::uint32_t> size = std::nullopt) {
    Faults faults;
    faults.dataUsed = used;
    faults.reportedSize = size;
    return faults;
}
// Makes adding a listener fail; the property itself can still be read.
Faults registrationRefused() {
    Faults faults;
    faults.addStatus = refused;
    return faults;
}
Faults removalRefused() {
    Faults faults;
    faults.removeStatus = refused;
    return faults;
}

// The tests build objects silently, make them visible with one publish and compare the exact
// sequence of readings. Setting up the stream listener reports one false; setting up the demand
// listener reports another, followed by the current value. A camera in demand found at start
// therefore gives false, false, true.
class CameraDemandWatcherTest : public testing::Test {
protected:
    ~CameraDemandWatcherTest() override {
        // The callback writes to this fixture's members, so the watcher goes first and the queue
        // is drained while they still exist.
        watcher.reset();
        EXPECT_TRUE(world.settle());
    }

    // Builds an object without telling anyone; `publish` makes the change visible.
    void device(platform::CMIOObjectID id, const std::string& identifier,
                std::vector<platform::CMIOObjectID> inputs = {}) {
        store().setString(id, uid, identifier, false);
        store().setObjectList(id, streams, inputs, false);
    }
    void stream(platform::CMIOObjectID id, std::uint32_t streamDirection, std::optional<std::string> value) {
        store().setUInt32(id, direction, streamDirection, false);
        // Without a value the property does not exist at all. That differs from storing
        // std::nullopt with setString, which gives a property holding a null reference.
        if (value) store().setString(id, demand, *value, false);
    }
    // The notification makes the watcher read the listed devices, so they and their streams must
    // be in the store beforehand.
    void publish(std::vector<platform::CMIOObjectID> ids) { store().setObjectList(systemObject, devices, ids); }
    // The virtual camera 7 with the demand stream 8.
    void camera(const std::string& value) {
        stream(8, 1, value);
        device(7, virtualCameraUID, {8});
    }

    // The platform is taken from the world here, so a test that replaces a part of it, such as the
    // bundles, has to do so before this call.
    void start() {
        watcher = std::make_shared<CameraDemandWatcher>(world.platform(), [this](bool value) {
            // Readings arrive on the watcher's queue while the test's thread may be collecting
            // them.
            std::lock_guard<std::mutex> lock(mutex);
            readings.push_back(value);
        });
        watcher->start();
        settle();
    }
    void settle() { ASSERT_TRUE(world.settle()); }

    // Hands over the readings since the last call and leaves the list empty in one locked step, so
    // none is missed or counted twice. Tests also call it just to discard the readings of the
    // start.
    std::vector<bool> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<bool> out;
        out.swap(readings);
        return out;
    }

    std::vector<standin::LogEntry> logsAt(LogLevel level) {
        std::vector<standin::LogEntry> out;
        for (auto& entry : world.logging->entries())
            if (entry.level == level) out.push_back(entry);
        return out;
    }

    standin::SimulatedCoreMediaIO& store() { return *world.coreMediaIO; }

    // Declared before the watcher and so destroyed after it, since the watcher works on this
    // world's platform.
    test::StandinWorld world;
    std::shared_ptr<CameraDemandWatcher> watcher;
    std::mutex mutex;
    std::vector<bool> readings;  // written on the watcher's queue
};

using Readings = std::vector<bool>;

// Without a camera there is no reading at all, not even false; the first ones come with the
// camera.
TEST_F(CameraDemandWatcherTest, CameraAbsentAtStartIsFoundWhenAdded) {
    device(5, "0A3B6C2D-0000-4000-8000-000000000005");
    store().setObjectList(systemObject, devices, {5}, false);
    start();
    EXPECT_EQ(taken(), Readings{});
    EXPECT_EQ(store().listenerCount(systemObject, devices), 1u);
    // The total equals the device list's own count, so nothing was registered on the unrelated
    // device 5.
    EXPECT_EQ(store().listenerCount(), 1u);

    camera("1");
    publish({5, 7});
    settle();
    EXPECT_EQ(taken(), (Readings{false, false, true}));
    EXPECT_EQ(store().listenerCount(7, streams), 1u);
    EXPECT_EQ(store().listenerCount(8, demand), 1u);
}

TEST_F(CameraDemandWatcherTest, CameraPresentAndInDemandAtStart) {
    camera("1");
    publish({7});
    start();
    EXPECT_EQ(taken(), (Readings{false, false, true}));
    // A set with a single label shows that the three listeners share one queue.
    EXPECT_EQ(store().listenerQueueLabels(), std::set<std::string>{"app.lirra.host.demand"});
    EXPECT_EQ(store().liveStrings(), 0u) << "every string reference read is released";
    EXPECT_TRUE(world.logging->entries().empty());
}

// A repeated notification makes the watcher discover again, but finding the same camera and stream
// it keeps both listeners. It reads the demand once more, so a single true comes without the false
// readings of a set-up.
TEST_F(CameraDemandWatcherTest, UnchangedDeviceListKeepsListenersAndReportsAgain) {
    camera("1");
    publish({7});
    start();
    taken();
    store().notify(systemObject, devices);
    settle();
    EXPECT_EQ(taken(), Readings{true});
    EXPECT_EQ(store().addCalls(7, streams), 1);
    EXPECT_EQ(store().addCalls(8, demand), 1);
    EXPECT_EQ(store().removeCalls(7, streams) + store().removeCalls(8, demand), 0);
}

// Equal values in a row are not merged: "1" written twice gives two readings.
TEST_F(CameraDemandWatcherTest, EveryDemandReadingIsReported) {
    camera("0");
    publish({7});
    start();
    EXPECT_EQ(taken(), (Readings{false, false, false}));
    for (const char* value : {"1", "1", "0", "1"}) {
        store().setString(8, demand, std::string(value));
        settle();
    }
    EXPECT_EQ(taken(), (Readings{true, true, false, true}));
}

// Two listeners are dropped but the loss of the camera is reported by one false.
TEST_F(CameraDemandWatcherTest, CameraRemovedReportsFalseOnceAndDropsItsListeners) {
    camera("1");
    device(9, "other");
    publish({7, 9});
    start();
    taken();
    publish({9});
    settle();
    EXPECT_EQ(taken(), Readings{false});
    EXPECT_EQ(store().listenerCount(7, streams), 0u);
    EXPECT_EQ(store().listenerCount(8, demand), 0u);
    // Stream 8 still exists in the store, so a listener left on it would report true here.
    store().setString(8, demand, std::string("1"));
    store().notify(systemObject, devices);
    settle();
    EXPECT_EQ(taken(), Readings{}) << "no reading without a camera";
}

// The camera stays and only its stream changes, so just the demand listener is replaced: one false
// for the change, then the value of stream 9.
TEST_F(CameraDemandWatcherTest, DemandStreamMovesToTheNewStream) {
    camera("0");
    publish({7});
    start();
    taken();
    stream(9, 1, "1");
    store().setObjectList(7, streams, {9});
    settle();
    EXPECT_EQ(taken(), (Readings{false, true}));
    EXPECT_EQ(store().listenerCount(8, demand), 0u);
    EXPECT_EQ(store().listenerCount(9, demand), 1u);
    EXPECT_EQ(store().listenerCount(7, streams), 1u) << "the camera's stream listener stays";
}

// The order of the lists decides. Streams 41 and 42 hold different values, so the reading also
// tells which of them was taken.
TEST_F(CameraDemandWatcherTest, FirstDeviceWithTheIdentifierAndFirstQualifyingStreamWin) {
    stream(30, 1, "0");
    device(3, virtualCameraUID, {30});
    stream(41, 1, "1");
    stream(42, 1, "0");
    device(4, virtualCameraUID, {41, 42});
    publish({3, 4});
    start();
    EXPECT_EQ(taken(), (Readings{false, false, false}));
    EXPECT_EQ(store().listenerCount(3, streams), 1u);
    EXPECT_EQ(store().listenerCount(4, streams), 0u);

    // The same devices in another order: device 4 now comes first, and both listeners move to it
    // although device 3 is still there.
    publish({4, 3});
    settle();
    EXPECT_EQ(taken(), (Readings{false, false, true}));
    EXPECT_EQ(store().listenerCount(41, demand), 1u);
    EXPECT_EQ(store().listenerCount(42, demand), 0u);
}

// Streams that must never be chosen; a qualifying stream listed after them is.
struct StreamCase {
    const char* name;
    std::function<void(standin::SimulatedCoreMediaIO&, platform::CMIOObjectID)> make;
};

void PrintTo(const StreamCase& c, std::ostream* out) {
    *out << c.name;
}

// WithParamInterface only adds the parameter. TestWithParam would bring in a second testing::Test
// base beside the fixture's.
class NonQualifyingStreams : public CameraDemandWatcherTest, public testing::WithParamInterface<StreamCase> {};

// A stream qualifies when its direction reads as 1 and it has the demand property. Each case
// breaks one of these on stream 20 and then adds a good stream behind it.
TEST_P(NonQualifyingStreams, AreNeverChosen) {
    GetParam().make(store(), 20);
    device(7, virtualCameraUID, {20});
    publish({7});
    start();
    EXPECT_EQ(taken(), Readings{false}) << "only the stream listener's set-up";
    EXPECT_EQ(store().listenerCount(20, demand), 0u);

    stream(21, 1, "1");
    // Stream 20 stays first in the list, so choosing 21 shows that a bad stream is skipped and
    // does not end the search.
    store().setObjectList(7, streams, {20, 21});
    settle();
    EXPECT_EQ(taken(), (Readings{false, true}));
    EXPECT_EQ(store().listenerCount(21, demand), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, NonQualifyingStreams,
    testing::Values(StreamCase{"DirectionZero",
                               [](auto& s, auto id) {
                                   // The demand is "1" here, so choosing this stream by mistake
                                   // would show up as a true reading.
                                   s.setUInt32(id, direction, 0, false);
                                   s.setString(id, demand, std::string("1"), false);
                               }},
                    StreamCase{"DirectionTwo",
                               [](auto& s, auto id) {
                                   s.setUInt32(id, direction, 2, false);
                                   s.setString(id, demand, std::string("1"), false);
                               }},
                    StreamCase{"NoDemandProperty", [](auto& s, auto id) { s.setUInt32(id, direction, 1, false); }},
                    StreamCase{"NoDirection",
                               [](auto& s, auto id) { s.setString(id, demand, std::string("1"), false); }},
                    StreamCase{"DirectionUnreadable",
                               [](auto& s, auto id) {
                                   s.setUInt32(id, direction, 1, false);
                                   s.setString(id, demand, std::string("1"), false);
                                   // The stored direction is the right one; only the failing read
                                   // keeps the stream out.
                                   s.setFaults(id, direction, readRefused());
                               }},
                    StreamCase{"DirectionShort",
                               [](auto& s, auto id) {
                                   // Two bytes of a four-byte number. They start like a
                                   // little-endian 1 but must not be taken for it.
                                   s.setBytes(id, direction, {1, 0}, false);
                                   s.setString(id, demand, std::string("1"), false);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// Device identifiers that are not the virtual camera's.
struct IdentifierCase {
    const char* name;
    std::function<void(standin::SimulatedCoreMediaIO&)> make;  // device 7
};

void PrintTo(const IdentifierCase& c, std::ostream* out) {
    *out << c.name;
}

class OtherIdentifiers : public CameraDemandWatcherTest, public testing::WithParamInterface<IdentifierCase> {};

// The device has a good stream in demand, so its identifier alone decides: a match would give
// readings and a stream listener.
TEST_P(OtherIdentifiers, DoNotMatch) {
    stream(8, 1, "1");
    store().setObjectList(7, streams, {8}, false);
    GetParam().make(store());
    publish({7});
    start();
    EXPECT_EQ(taken(), Readings{});
    EXPECT_EQ(store().listenerCount(7, streams), 0u);
}

std::string lowercase(std::string text) {
    // The character goes through unsigned char because std::tolower is undefined for negative
    // values other than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Identifiers, OtherIdentifiers,
    testing::Values(
        IdentifierCase{"LowerCase", [](auto& s) { s.setString(7, uid, lowercase(virtualCameraUID), false); }},
        IdentifierCase{"TrailingSpace",
                       [](auto& s) { s.setString(7, uid, std::string(virtualCameraUID) + " ", false); }},
        IdentifierCase{"Prefix",
                       [](auto& s) { s.setString(7, uid, std::string(virtualCameraUID).substr(0, 8), false); }},
        IdentifierCase{"NullReference", [](auto& s) { s.setString(7, uid, std::nullopt, false); }},
        IdentifierCase{"Missing", [](auto&) {}},
        IdentifierCase{"Unreadable",
                       [](auto& s) {
                           // The right identifier is stored, so only the refused read can prevent
                           // the match.
                           s.setString(7, uid, std::string(virtualCameraUID), false);
                           s.setFaults(7, uid, readRefused());
                       }},
        IdentifierCase{"ShortRead",
                       [](auto& s) {
                           s.setString(7, uid, std::string(virtualCameraUID), false);
                           // Four bytes are only half of a string reference on a 64-bit platform,
                           // so the read succeeds but yields no usable reference.
                           s.setFaults(7, uid, filled(4));
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

class UnrecognizedDemand : public CameraDemandWatcherTest, public testing::WithParamInterface<std::string> {};

// Only the exact texts "0" and "1" count, without trimming or number parsing. The two false
// readings are those of the set-up; no third one follows.
TEST_P(UnrecognizedDemand, IsLoggedAndNotReported) {
    camera(GetParam());
    publish({7});
    start();
    EXPECT_EQ(taken(), (Readings{false, false}));
    const auto errors = logsAt(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    // The format is checked apart from the text, so the value must be passed as a public argument
    // and not be built into the format.
    EXPECT_EQ(errors[0].format, "Unrecognized camera demand value: %{public}s");
    EXPECT_EQ(errors[0].text, "Unrecognized camera demand value: " + GetParam());
    EXPECT_EQ(errors[0].category, "demand");
}

INSTANTIATE_TEST_SUITE_P(Values, UnrecognizedDemand,
                         testing::Values(" 1", "1 ", "0 ", "01", "2", "", "true", "yes", "1\n", "\xd9\xa1"),
                         [](const auto& info) { return "Value" + std::to_string(info.index); });

// A demand that cannot be read is passed over silently, unlike readable text that is not
// recognised, which is logged as an error.
TEST_F(CameraDemandWatcherTest, UnreadableDemandReportsNothingAndLogsNothing) {
    camera("1");
    store().setFaults(8, demand, readRefused());
    publish({7});
    start();
    EXPECT_EQ(taken(), (Readings{false, false}));
    store().setString(8, demand, std::nullopt);
    store().setFaults(8, demand, Faults{});
    settle();
    EXPECT_EQ(taken(), Readings{}) << "a null reference is no reading";
    EXPECT_TRUE(world.logging->entries().empty());
}

// A size of zero is a valid answer meaning no devices, so the camera counts as removed. A list
// that cannot be read, tested below, leaves the camera in place.
TEST_F(CameraDemandWatcherTest, ZeroByteDeviceListIsAnEmptyList) {
    camera("1");
    publish({7});
    start();
    taken();
    store().setBytes(systemObject, devices, {});
    settle();
    EXPECT_EQ(taken(), Readings{false});
    EXPECT_EQ(store().listenerCount(7, streams), 0u);
    EXPECT_TRUE(world.logging->entries().empty());
}

// A device list that cannot be read changes nothing and reports nothing.
struct ListFaultCase {
    const char* name;
    Faults faults;
    const char* debugLog;  // expected debug text, or null
};

void PrintTo(const ListFaultCase& c, std::ostream* out) {
    *out << c.name;
}

class UnreadableDeviceList : public CameraDemandWatcherTest, public testing::WithParamInterface<ListFaultCase> {};

TEST_P(UnreadableDeviceList, LeavesEverythingAsItWas) {
    camera("1");
    publish({7});
    start();
    taken();
    // Set before the list changes, because that change sends the notification that makes the
    // watcher read.
    store().setFaults(systemObject, devices, GetParam().faults);
    store().setObjectList(systemObject, devices, {});  // the camera is gone, but the list cannot be read
    settle();
    EXPECT_EQ(taken(), Readings{});
    EXPECT_EQ(store().listenerCount(7, streams), 1u);
    EXPECT_EQ(store().listenerCount(8, demand), 1u);
    const auto debug = logsAt(LogLevel::debug);
    // A null expectation means no debug entry at all, as for a size that is not a whole number of
    // identifiers.
    if (GetParam().debugLog == nullptr) {
        EXPECT_TRUE(debug.empty());
    } else {
        ASSERT_EQ(debug.size(), 1u);
        EXPECT_EQ(debug[0].text, GetParam().debugLog);
    }
    EXPECT_TRUE(logsAt(LogLevel::error).empty());
}

// The refused status as it appears at the end of the log texts.
const std::string nopeStatus = std::to_string(refused);

// Each case fails at another step. A size of 6 is no multiple of the four bytes of an identifier.
// A reported size of 8 claims two identifiers although the stored list is empty; the read is then
// refused, or says it filled 12 of the 8 bytes. That last read itself succeeds, so its log text
// ends in status 0.
INSTANTIATE_TEST_SUITE_P(
    Faults, UnreadableDeviceList,
    testing::Values(ListFaultCase{"SizeRefused", sizeRefused(platform::kCMIOHardwareUnknownPropertyError),
                                  "Could not size CMIO object list for 1: 2003332927"},
                    ListFaultCase{"SizeNotMultipleOfFour", sizeReported(6), nullptr},
                    ListFaultCase{"ReadRefused", readRefused(8), "Could not read CMIO object list for 1: 1852797029"},
                    ListFaultCase{"FilledMoreThanAsked", filled(12, 8), "Could not read CMIO object list for 1: 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraDemandWatcherTest, ListFilledShortOfItsSizeUsesTheFilledPart) {
    camera("1");
    device(9, "other");
    // The camera is second on purpose: 6 filled bytes hold one whole identifier, 9, and the half
    // of 7 must not be used.
    store().setObjectList(systemObject, devices, {9, 7}, false);
    store().setFaults(systemObject, devices, filled(6));  // 1.5 identifiers filled: only 9
    start();
    EXPECT_EQ(taken(), Readings{});
    EXPECT_EQ(store().listenerCount(7, streams), 0u);
}

// The readings of both starts are collected together, so a second discovery would show as extra
// values.
TEST_F(CameraDemandWatcherTest, StartTwiceRegistersTheDeviceListenerOnce) {
    camera("1");
    publish({7});
    start();
    watcher->start();
    settle();
    EXPECT_EQ(store().addCalls(systemObject, devices), 1);
    EXPECT_EQ(taken(), (Readings{false, false, true}));
}

// The device listener comes first: without it nothing is discovered or reported, even with the
// camera present. The failed start is not remembered as started, so a later one tries again.
TEST_F(CameraDemandWatcherTest, RefusedDeviceListenerLeavesTheWatcherInertUntilStartedAgain) {
    camera("1");
    publish({7});
    store().setFaults(systemObject, devices, registrationRefused());
    start();
    EXPECT_EQ(taken(), Readings{});
    const auto errors = logsAt(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].format, "Could not watch CMIO object %u: %d");
    EXPECT_EQ(errors[0].text, "Could not watch CMIO object 1: " + nopeStatus);
    // No main bundle identifier here: the logger falls back to the host's identifier.
    EXPECT_EQ(errors[0].subsystem, "app.lirra.host");
    EXPECT_EQ(errors[0].category, "demand");

    store().setFaults(systemObject, devices, Faults{});
    watcher->start();
    settle();
    EXPECT_EQ(taken(), (Readings{false, false, true}));
    EXPECT_EQ(store().listenerCount(systemObject, devices), 1u);
}

// The two camera listeners do not depend on each other: with the stream listener refused, the
// demand is still watched and read.
TEST_F(CameraDemandWatcherTest, RefusedStreamListenerIsRetriedOnTheNextDiscovery) {
    camera("1");
    publish({7});
    store().setFaults(7, streams, registrationRefused());
    start();
    EXPECT_EQ(taken(), (Readings{false, false, true}));
    // at() throws on an empty list, so a missing log entry fails the test instead of reading past
    // the end.
    EXPECT_EQ(logsAt(LogLevel::error).at(0).text, "Could not watch CMIO object 7: " + nopeStatus);

    store().setFaults(7, streams, Faults{});
    store().notify(systemObject, devices);
    settle();
    EXPECT_EQ(store().listenerCount(7, streams), 1u);
    EXPECT_EQ(taken(), (Readings{false, false, true})) << "both listeners set up again";
}

// The demand is read only once its listener is in place, so a refusal leaves just the two false
// readings of the set-up.
TEST_F(CameraDemandWatcherTest, RefusedDemandListenerReportsNoReadingAndIsRetried) {
    camera("1");
    publish({7});
    store().setFaults(8, demand, registrationRefused());
    start();
    EXPECT_EQ(taken(), (Readings{false, false}));
    EXPECT_EQ(logsAt(LogLevel::error).at(0).text, "Could not watch CMIO object 8: " + nopeStatus);

    store().setFaults(8, demand, Faults{});
    // A change of the stream list is enough for the retry. The stream listener is kept, so only
    // the demand listener's false and the value follow.
    store().notify(7, streams);
    settle();
    EXPECT_EQ(taken(), (Readings{false, true}));
}

// A refused removal must not block the watcher: it still reports the loss and gives up its record
// of the listener.
TEST_F(CameraDemandWatcherTest, RefusedRemovalIsLoggedAtDebugAndTheSlotEmptied) {
    camera("1");
    publish({7});
    start();
    taken();
    store().setFaults(8, demand, removalRefused());
    publish({});
    settle();
    EXPECT_EQ(taken(), Readings{false});
    const auto debug = logsAt(LogLevel::debug);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].format, "CMIO listener removal for %u returned %d");
    EXPECT_EQ(debug[0].text, "CMIO listener removal for 8 returned " + nopeStatus);

    // The slot was emptied: the returning camera gets a fresh demand listener.
    publish({7});
    settle();
    EXPECT_EQ(taken(), (Readings{false, false, true}));
    // One registration from the start and one from the return. Had the watcher still counted the
    // old listener as its own, there would be only one.
    EXPECT_EQ(store().addCalls(8, demand), 2);
}

TEST_F(CameraDemandWatcherTest, LoggerUsesTheMainBundleIdentifier) {
    test::TemporaryDirectory directory;
    const auto bundle = directory.path / "OpenLirraLauncher.app";
    test::writeInfoPlist(bundle / "Contents" / "Info.plist", {{"CFBundleIdentifier", "app.lirra.host.launcher"}});
    // Replaced before start(), so that the watcher's platform is built with this bundle.
    world.bundles = std::make_shared<standin::StandinBundles>(bundle.string());
    // An unrecognised value is used only to provoke an error entry whose subsystem can be checked.
    camera("maybe");
    publish({7});
    start();
    const auto errors = logsAt(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].subsystem, "app.lirra.host.launcher");
}

// Destroying the watcher leaves its three listeners registered, for the device list, the stream
// list and the demand. They must cope with firing when it no longer exists.
TEST_F(CameraDemandWatcherTest, ListenersFiringAfterTheWatcherIsGoneDoNothing) {
    camera("1");
    publish({7});
    start();
    taken();
    std::weak_ptr<CameraDemandWatcher> weak = watcher;
    watcher.reset();
    // The test held the only owning reference, so the registered listeners do not keep the watcher
    // alive.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(store().listenerCount(), 3u) << "nothing is unregistered";
    // This and the next two changes each fire one of the listeners left behind.
    store().setString(8, demand, std::string("0"));
    store().setObjectList(7, streams, {});
    publish({});
    settle();
    EXPECT_EQ(taken(), Readings{});
}

}  // namespace
}  // namespace lirra

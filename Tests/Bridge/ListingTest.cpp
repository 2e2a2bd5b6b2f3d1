// lirra_list_devices through the exported interface, on simulated buses.
// Runs under umockdev's preload so the stock-firmware probe sees the
// simulated cameras through the real libusb.
#include "LirraBridge.h"
#include "SimFixture.hpp"

#include <lirra/sim/Simulator.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using lirra::test::camera;
using lirra::test::scenario;

// Fills each byte with 0xAB, so a test can later tell bytes the library wrote from bytes it left
// alone.
std::vector<lirra_device_entry> poisoned(size_t n) {
    std::vector<lirra_device_entry> entries(n);
    std::memset(entries.data(), 0xAB, n * sizeof(lirra_device_entry));
    return entries;
}

// Compares raw bytes, padding included, instead of members: a poisoned bool or enum may hold no
// valid value, and reading it as its own type would be undefined.
bool untouched(const lirra_device_entry& e) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&e);
    for (size_t i = 0; i < sizeof e; ++i)
        if (bytes[i] != 0xAB) return false;
    return true;
}

TEST(Listing, NoCameraWritesNothing) {
    lirra::sim::loadScenario(scenario({}));
    auto entries = poisoned(4);
    EXPECT_EQ(lirra_list_devices(entries.data(), 4), 0);
    for (const auto& e : entries) EXPECT_TRUE(untouched(e));
}

TEST(Listing, CapacityBelowOneWritesNothingButStillEnumerates) {
    lirra::sim::loadScenario(scenario({camera("A1", "bootloader")}));
    for (int capacity : {0, -1, -100}) {
        // The counter runs on across calls, so it is sampled in each round and only the difference
        // is checked.
        const int before = lirra::sim::enumerationCount();
        // The null array is deliberate: at these capacities no element may be written, so the
        // pointer must not be dereferenced.
        EXPECT_EQ(lirra_list_devices(nullptr, capacity), 0);
        EXPECT_EQ(lirra::sim::enumerationCount(), before + 1);
    }
}

TEST(Listing, CamerasXLinkMarksInvalidAreLeftOut) {
    lirra::sim::loadScenario(
        scenario({camera("P1", "bootloader", R"("status":"insufficient-permissions")"), camera("P2", "unbooted")}));
    auto entries = poisoned(2);
    // P1 comes first on the bus but is dropped, so P2 moves up to element 0 and the list has no
    // gap. ASSERT stops the test on a wrong count, because a poisoned mxid has no terminating NUL
    // to compare as a string.
    ASSERT_EQ(lirra_list_devices(entries.data(), 2), 1);
    EXPECT_STREQ(entries[0].mxid, "P2");
    EXPECT_TRUE(untouched(entries[1]));
}

TEST(Listing, WritesTheFirstCapacityCamerasInBusOrder) {
    lirra::sim::loadScenario(
        scenario({camera("C1", "bootloader"), camera("C2", "unbooted"), camera("C3", "flash-booted")}));
    auto entries = poisoned(3);
    // The array holds three elements but the call is told two, so a write past the capacity would
    // show in the third. The result is the number written, 2, not the 3 cameras present.
    ASSERT_EQ(lirra_list_devices(entries.data(), 2), 2);
    EXPECT_STREQ(entries[0].mxid, "C1");
    EXPECT_STREQ(entries[1].mxid, "C2");
    EXPECT_TRUE(untouched(entries[2]));
}

TEST(Listing, StateCodesAndOpenableFollowTheStateTable) {
    struct Row {
        const char* mxid;
        const char* state;
        lirra_device_state code;
        bool openable;
    };
    // Row order is also the expected list order, since entries[i] is compared with rows[i]. The
    // first two rows share one state code and differ only in openable.
    const Row rows[] = {
        // A camera on its stock webcam firmware enumerates as booted; the
        // USB probe recognises it, so it can be opened.
        {"S1CAMERAMODE", "camera-mode", LIRRA_DEVICE_BOOTED, true},
        // Already running depthai firmware: booted, not ours to reboot.
        {"S2BOOTED", "booted", LIRRA_DEVICE_BOOTED, false},
        {"S3BOOTLOADER", "bootloader", LIRRA_DEVICE_BOOTLOADER, true},
        {"S4UNBOOTED", "unbooted", LIRRA_DEVICE_UNBOOTED, true},
        {"S5FLASH", "flash-booted", LIRRA_DEVICE_FLASH_BOOTED, true},
    };
    std::vector<std::string> cams;
    for (const auto& r : rows) cams.push_back(camera(r.mxid, r.state));
    lirra::sim::loadScenario(scenario(cams));

    // Eight slots for five cameras, so the count must come from the bus. The array starts
    // uninitialised and only the five written elements are read.
    lirra_device_entry entries[8];
    ASSERT_EQ(lirra_list_devices(entries, 8), 5);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].state);
        EXPECT_STREQ(entries[i].mxid, rows[i].mxid);
        EXPECT_EQ(entries[i].state, rows[i].code);
        EXPECT_EQ(entries[i].openable, rows[i].openable);
        EXPECT_NE(std::string(entries[i].name), "");
    }
}

TEST(Listing, LongIdsAndNamesAreCutTo63BytesAndZeroFilled) {
    const std::string longId(70, 'M');
    // One byte over the limit: 64 characters must lose their last one, while the 70-character id
    // loses seven.
    const std::string longName(64, 'n');
    lirra::sim::loadScenario(
        scenario({R"({"mxid":")" + longId + R"(","name":")" + longName + R"(","state":"bootloader"})",
                  R"({"mxid":"SHORT","name":"1.2","state":"unbooted"})"}));
    auto entries = poisoned(2);
    ASSERT_EQ(lirra_list_devices(entries.data(), 2), 2);
    // Building a std::string stops at the first NUL, so equality also proves that the terminator
    // directly follows byte 63.
    EXPECT_EQ(std::string(entries[0].mxid), longId.substr(0, 63));
    EXPECT_EQ(std::string(entries[0].name), longName.substr(0, 63));
    // Every byte of a written element is defined: zero past the NUL.
    for (size_t i = std::strlen(entries[1].mxid); i < sizeof entries[1].mxid; ++i) EXPECT_EQ(entries[1].mxid[i], 0);
    for (size_t i = std::strlen(entries[1].name); i < sizeof entries[1].name; ++i) EXPECT_EQ(entries[1].name[i], 0);
    // Starts one byte past openable and runs to the end of the struct, so trailing bytes, padding
    // included, must have lost their poison too.
    const auto* tail = reinterpret_cast<const unsigned char*>(&entries[1]) + offsetof(lirra_device_entry, openable) + 1;
    for (const auto* p = tail; p < reinterpret_cast<const unsigned char*>(&entries[1] + 1); ++p) EXPECT_EQ(*p, 0);
}

TEST(Listing, FailingEnumerationIsRecordedAndListsNothing) {
    lirra::sim::loadScenario(scenario({camera("F1", "bootloader")}));
    // Only the next enumeration fails; the second listing below runs normally and finds the
    // camera.
    lirra::sim::failEnumerations(1, "Couldn't retrieve all connected devices");
    auto entries = poisoned(2);
    EXPECT_EQ(lirra_list_devices(entries.data(), 2), 0);
    EXPECT_STREQ(lirra_last_error(), "Couldn't retrieve all connected devices");
    EXPECT_TRUE(untouched(entries[0]));
    // A later successful listing does not clear the text.
    EXPECT_EQ(lirra_list_devices(entries.data(), 2), 1);
    EXPECT_STREQ(lirra_last_error(), "Couldn't retrieve all connected devices");
}

}  // namespace

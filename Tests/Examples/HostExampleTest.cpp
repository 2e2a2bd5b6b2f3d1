// The C host example against the simulated bus: it loads the library with
// dlopen, so this proves the binary interface from a separately built host.
#include "Subprocess.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

using namespace lirra::test;

namespace {

const std::string kExample = HOST_EXAMPLE_PATH;
const std::string kLibrary = LIRRA_BRIDGE_LIBRARY_PATH;
const auto kTimeout = std::chrono::seconds(120);

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST(HostExample, StreamsFromAnUnbootedCamera) {
    TempDir dir;
    // A camera waiting in USB ROM boot mode opens by id, without the
    // stock-firmware walk (which needs the emulated USB view).
    const std::string scenario = dir.write(
        "scenario.json",
        R"({"timeScale":0.01,"cameras":[{"mxid":"14442C10D13EABCE00","name":"1.3","state":"unbooted","latencyMs":5}]})");
    const ProcessResult r = run({kExample, kLibrary, "2"}, {{"LIRRA_SIM_SCENARIO", scenario}}, kTimeout);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "loaded " + kLibrary)) << r.out;
    EXPECT_TRUE(contains(r.out, "cameras: 1\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  14442C10D13EABCE00  1.3  unbooted  openable\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "opening 14442C10D13EABCE00")) << r.out;
    EXPECT_TRUE(contains(r.out, "boot: [")) << r.out;
    EXPECT_TRUE(contains(r.out, "target: mxid 14442C10D13EABCE00")) << r.out;
    EXPECT_TRUE(contains(r.out, "streaming: sensor IMX378, USB speed code 4")) << r.out;
    // The manual controls reached the camera and came back in the telemetry.
    EXPECT_TRUE(contains(r.out, "exposure 10000 us, ISO 400")) << r.out;
    EXPECT_TRUE(contains(r.out, ", 4000 K\n")) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("closed: ([0-9]+) frames of 960x540"))) << r.out;
    EXPECT_GT(std::stoll(m[1]), 0);
}

TEST(HostExample, NoCameraIsAnError) {
    TempDir dir;
    const std::string scenario = dir.write("scenario.json", R"({"timeScale":0.01,"cameras":[]})");
    const ProcessResult r = run({kExample, kLibrary}, {{"LIRRA_SIM_SCENARIO", scenario}}, kTimeout);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.out, "cameras: 0")) << r.out;
    EXPECT_TRUE(contains(r.err, "host_example: no camera to open")) << r.err;
}

TEST(HostExample, MissingLibraryIsAnError) {
    TempDir dir;
    const ProcessResult r = run({kExample, dir.file("libNothing.so")}, {}, kTimeout);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "host_example: cannot load")) << r.err;
}

// The lirra tool as a user runs it: a child process on simulated scenarios,
// checked by its output, exit status, JSON and the pictures it writes. The
// fixture and the picture checks shared by the command tests.
#pragma once

#include "Subprocess.hpp"
#include "ToolTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace lirra::test {

inline const std::string kTool = LIRRA_TOOL_PATH;
inline const std::string kStockId = "1844301011B546F500";
inline const auto kTimeout = std::chrono::seconds(120);

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class LirraTool : public ::testing::Test {
protected:
    // Runs the tool on the given scenario (written to a file and passed with
    // --scenario after the subcommand's own arguments).
    ProcessResult tool(std::vector<std::string> args, const std::string& scenario) {
        args.insert(args.begin(), kTool);
        if (!scenario.empty()) {
            args.push_back("--scenario");
            args.push_back(dir.write("scenario" + std::to_string(++scenarios) + ".json", scenario));
        }
        return run(args, {{"LIRRA_SIM_SCENARIO", std::nullopt}}, kTimeout);
    }
    ProcessResult tool(std::vector<std::string> args) {
        args.insert(args.begin(), kTool);
        return run(args, {{"LIRRA_SIM_SCENARIO", std::nullopt}}, kTimeout);
    }

    static std::string oneStock() { return simScenario({simCamera(kStockId, "camera-mode")}); }

    // A snapshot of the stock camera at 480x270 with extra arguments.
    RgbImage snapshot(const std::string& name, std::vector<std::string> extra = {}) {
        const std::string png = dir.file(name);
        std::vector<std::string> args = {"snapshot", png, "--isp-scale", "1/8", "--frames", "15"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult r = tool(args, oneStock());
        EXPECT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Snapshot 480x270 written to " + png)) << r.out;
        return readPng(png);
    }

    TempDir dir;
    int scenarios = 0;
};

// Expected RGB of the simulated camera's eight bars, left to right.
inline const int kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

// Checks the bars in the band at row y; reversed: right to left.
inline void expectBars(const RgbImage& img, int y, bool reversed) {
    for (int i = 0; i < 8; ++i) {
        const int x = (2 * i + 1) * img.width / 16;
        const int bar = reversed ? 7 - i : i;
        const auto p = img.mean(x, y);
        EXPECT_TRUE(near(p, kBars[bar][0], kBars[bar][1], kBars[bar][2], 14))
            << "bar " << bar << " at x=" << x << " y=" << y << ": " << p.r << "," << p.g << "," << p.b;
    }
}

// The ramp band's grey at row y increases left to right (or right to left).
inline void expectRamp(const RgbImage& img, int y, bool reversed) {
    const auto left = img.mean(img.width / 10, y);
    const auto right = img.mean(img.width * 9 / 10, y);
    EXPECT_NEAR(left.r, left.g, 3);
    EXPECT_NEAR(left.g, left.b, 3);
    if (reversed)
        EXPECT_GT(left.g, right.g + 100);
    else
        EXPECT_LT(left.g + 100, right.g);
}

}  // namespace lirra::test

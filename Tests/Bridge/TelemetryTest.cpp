// The frame statistics: median latency, frame rate over the last 60
// arrivals, sensor fields of the newest frame.
#include "FramePump.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

struct Sample {
    double arrival;  // s
    double latency;  // ms
};

struct TelemetryRow {
    const char* what;
    std::vector<Sample> frames;
    double latencyMs;
    double frameRate;
    size_t history;
};

std::vector<Sample> hundredFrames() {
    // Uneven spacing, so the span of the last 60 is not a multiple of one gap;
    // latency i for frame i.
    std::vector<Sample> out;
    for (int i = 1; i <= 100; ++i) out.push_back({i * 0.01 + i * i * 1e-5, static_cast<double>(i)});
    return out;
}

double arrivalOf(int frame) {
    return frame * 0.01 + frame * frame * 1e-5;
}

class Telemetry : public ::testing::TestWithParam<TelemetryRow> {};

TEST_P(Telemetry, StatisticsOfTheLastSixtyFrames) {
    const TelemetryRow& row = GetParam();
    std::deque<double> latencies, arrivals;
    lirra_telemetry t{};
    std::int32_t n = 0;
    for (const Sample& s : row.frames) {
        ++n;
        lirra::recordFrame(latencies, arrivals, t, {s.arrival, s.latency, 100 * n, 10 * n, n, 1000 + n});
    }
    EXPECT_DOUBLE_EQ(t.latency_ms, row.latencyMs);
    EXPECT_NEAR(t.frame_rate, row.frameRate, 1e-9 * (1 + row.frameRate));
    EXPECT_EQ(latencies.size(), row.history);
    EXPECT_EQ(arrivals.size(), row.history);
    // The sensor fields are the newest frame's.
    EXPECT_EQ(t.exposure_us, 100 * n);
    EXPECT_EQ(t.iso, 10 * n);
    EXPECT_EQ(t.lens_position, n);
    EXPECT_EQ(t.color_temperature_k, 1000 + n);
}

INSTANTIATE_TEST_SUITE_P(
    FramePump, Telemetry,
    ::testing::Values(TelemetryRow{"one frame: its latency, no rate yet", {{1.0, 41.6}}, 41.6, 0.0, 1},
                      TelemetryRow{"two frames a thirtieth apart", {{1.0, 10}, {1.0 + 1.0 / 30, 20}}, 20, 30.0, 2},
                      TelemetryRow{
                          "median is the upper middle of an even count", {{1, 5}, {2, 1}, {3, 3}, {4, 2}}, 3, 1.0, 4},
                      TelemetryRow{"odd count: the middle one", {{1, 9}, {2, 7}, {3, 8}}, 8, 1.0, 3},
                      TelemetryRow{"zero span gives a rate of 0", {{2.5, 1}, {2.5, 1}}, 1, 0.0, 2},
                      TelemetryRow{"100 frames keep the last 60: median of 41..100 and 59 gaps", hundredFrames(), 71,
                                   59.0 / (arrivalOf(100) - arrivalOf(41)), 60}),
    [](const ::testing::TestParamInfo<TelemetryRow>& info) {
        std::string name;
        for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// A rate, once known, stays while later samples give no new span.
TEST(TelemetryRate, KeptUntilTwoArrivalsGiveANewOne) {
    std::deque<double> latencies, arrivals;
    lirra_telemetry t{};
    lirra::recordFrame(latencies, arrivals, t, {1.0, 1, 0, 0, 0, 0});
    lirra::recordFrame(latencies, arrivals, t, {1.5, 1, 0, 0, 0, 0});
    EXPECT_DOUBLE_EQ(t.frame_rate, 2.0);
    lirra::recordFrame(latencies, arrivals, t, {2.0, 1, 0, 0, 0, 0});
    EXPECT_DOUBLE_EQ(t.frame_rate, 2.0);
}

}  // namespace

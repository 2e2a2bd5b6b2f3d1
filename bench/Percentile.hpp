// Percentiles of the benchmark's samples, interpolated between ranks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

// p in 0..100; NaN for no samples.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(rank));
    const auto hi = static_cast<std::size_t>(std::ceil(rank));
    return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

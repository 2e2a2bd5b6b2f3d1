// The benchmarks' report lines: one figure a line, so that a script can pick
// a figure by its name (the first 52 columns, trailing blanks trimmed):
//   <name, 52 columns> <value, 10 columns, 2 decimals> <unit>
//   [baseline <value>  ratio <value / baseline>]
// and for a pair of counts (before / after):
//   <name, 52 columns> <count> / <count>
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

inline void row(const std::string& name, const char* unit, double value, double baseline = NAN) {
    if (std::isnan(baseline)) {
        std::printf("%-52s %10.2f %-7s\n", name.c_str(), value, unit);
    } else {
        std::printf("%-52s %10.2f %-7s baseline %10.2f  ratio %6.2f\n", name.c_str(), value, unit, baseline,
                    baseline > 0 ? value / baseline : NAN);
    }
}

inline void pairRow(const std::string& name, long before, long after) {
    std::printf("%-52s %6ld / %-6ld\n", name.c_str(), before, after);
}

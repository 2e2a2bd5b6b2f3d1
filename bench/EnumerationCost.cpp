// What one enumeration of the bus costs through depthai-core: the first call
// of the process (which also initialises XLink) and the median, 90th
// percentile and maximum of the rest. Built against either depthai-core; on
// the real one, run it under `lirra exec --scenario FILE` so that the
// emulated cameras are on the bus (scripts/real-stack.sh does). Not a test.
//
// Usage: LirraEnumerationCost [CALLS]   (default 40)
#include "Measuring.hpp"

#include <depthai/xlink/XLinkConnection.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 40;
    if (calls < 2 || calls > 100000) {
        std::fprintf(stderr, "usage: %s [CALLS]  (2 to 100000, default 40)\n", argv[0]);
        return 2;
    }
    std::vector<double> rest;
    double first = 0;
    std::size_t listed = 0;
    for (int i = 0; i < calls; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto devices = dai::XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, true, X_LINK_MYRIAD_X);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        listed = devices.size();
        if (i == 0)
            first = ms;
        else
            rest.push_back(ms);
    }
    std::printf(
        "enumeration of %zu device(s): first call %.3f ms; the next %d: p50 %.4f ms, p90 %.4f ms, max %.4f ms\n",
        listed, first, calls - 1, percentile(rest, 50), percentile(rest, 90), percentile(rest, 100));
    return 0;
}

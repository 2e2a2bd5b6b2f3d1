// Helpers shared by the bridge tests that run on the simulated camera bus.
#pragma once

#include "LirraBridge.h"
#include "SessionSupport.hpp"

#include <lirra/sim/Simulator.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lirra::test {

// Queue objects held for the life of the process by device connections the
// library abandoned because their close failed (never called again, never
// destroyed). Tests that cause such a failure add them here, so the checks
// below hold in whatever grouping the tests run.
inline int& abandonedQueues() {
    static int count = 0;
    return count;
}

inline bool nothingLeftBehind() {
    return waitUntil([] {
        const auto c = lirra::sim::liveCounts();
        return c.deviceConnections == 0 && c.queues == abandonedQueues() && c.threads == 0;
    });
}

}  // namespace lirra::test

// Fuzz target: the simulated bus's scenario loader. Any text either loads
// into a scenario whose values are all within their limits, or is refused
// with the loader's own std::invalid_argument; nothing else may escape.
#include "world/Scenario.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkDelay(double ms, double max) {
    check(std::isfinite(ms) && ms >= 0 && ms <= max);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const auto scenario = lirra::sim::detail::parseScenario(text);
        checkDelay(scenario.timeScale, 1000.0);
        for (const auto& camera : scenario.cameras) {
            check(!camera.mxid.empty() && !camera.name.empty());
            checkDelay(camera.latencyMs, 60000.0);
            for (double ms : {camera.offBusMs, camera.bootMs, camera.uploadMs}) checkDelay(ms, 3600000.0);
            if (camera.faults.lostAfterFrames) check(*camera.faults.lostAfterFrames >= 0);
            if (camera.faults.sendFailsAfter) check(*camera.faults.sendFailsAfter >= 0);
        }
    } catch (const std::invalid_argument& e) {
        check(std::string(e.what()).rfind("scenario", 0) == 0);
    }
    return 0;
}

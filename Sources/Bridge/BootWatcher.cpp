#include "BootWatcher.hpp"

#include "BridgeState.hpp"
#include "DeviceDiscovery.hpp"

#include <chrono>
#include <string>
#include <thread>

namespace lirra {

void runBootWatcher(const std::atomic<bool>* running) {
    // Owned by this thread; the first successful poll always differs from it.
    std::string lastLogged;
    while (running->load(std::memory_order_acquire)) {
        try {
            const auto devices = enumerateCameras();
            // Only the first listed device is described, whichever camera is
            // being opened.
            std::string text = devices.empty() ? std::string("device off the bus (re-enumerating)")
                                               : std::string("device state: ") + deviceStateName(devices.front().state);
            if (text != lastLogged) {
                lastLogged = text;
                bootLog(lastLogged);
            }
        } catch (...) {
            // A failed poll logs nothing; the next one is compared with the
            // last line actually logged.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
}

}  // namespace lirra

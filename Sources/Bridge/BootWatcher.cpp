#include "BootWatcher.hpp"

#include "BridgeState.hpp"
#include "DeviceDiscovery.hpp"
#include "Session.hpp"

#include <string>

namespace lirra {

BootWatcher::BootWatcher() {
    thread_ = std::thread([this] {
        nameThisThread("lirra-bootwatch");
        run();
    });
}

BootWatcher::~BootWatcher() {
    stop();
}

void BootWatcher::requestStop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

void BootWatcher::stop() {
    requestStop();
    if (thread_.joinable()) thread_.join();
}

bool BootWatcher::stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void BootWatcher::run() {
    // Owned by this thread; the first successful poll always differs from it.
    std::string lastLogged;
    while (!stopping()) {
        try {
            const auto devices = enumerateCameras();
            // Only the first listed device is described, whichever camera is
            // being opened.
            std::string text = devices.empty() ? std::string("device off the bus (re-enumerating)")
                                               : std::string("device state: ") + deviceStateName(devices.front().state);
            // A poll that ends after requestStop() says nothing: the open
            // has moved on. Checked and logged under the lock, so that
            // requestStop() cannot return between the two.
            std::lock_guard<std::mutex> lock(mutex_);
            if (text != lastLogged && !stopping_) {
                lastLogged = text;
                bootLog(lastLogged);
            }
        } catch (...) {
            // A failed poll logs nothing; the next one is compared with the
            // last line actually logged.
        }
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, kPause, [this] { return stopping_; });
    }
}

}  // namespace lirra

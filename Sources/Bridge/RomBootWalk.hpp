// The walk of a first-generation camera on its stock webcam firmware into
// USB ROM boot: the jump to the bootloader, the USB ROM boot request (bounded
// by a deadline thread) and the lookups after each. Runs on lirra_open's
// thread.
#pragma once

#include <depthai/depthai.hpp>

#include <memory>
#include <string>
#include <thread>

namespace lirra {

// Closes a bootloader connection off the open's path. depthai-core's
// DeviceBootloader takes up to 1.5 s to close: it joins its watchdog and
// link-monitor threads, which sleep in 750 ms and 1500 ms periods. Once the
// USB ROM boot request has returned the camera has left the bootloader (the
// request returns when the link falls), so the walk goes on to look for it
// in ROM boot, and depthai-core uploads the firmware, while this thread
// closes the old connection; that connection's threads only see their
// writes to the fallen link fail. Threads: the open's thread hands the
// bootloader over and owns the closer; its destructor joins the thread, so
// nothing outlives lirra_open.
class BootloaderCloser {
public:
    BootloaderCloser() = default;
    ~BootloaderCloser();
    BootloaderCloser(const BootloaderCloser&) = delete;
    BootloaderCloser& operator=(const BootloaderCloser&) = delete;

    // Closes and destroys the bootloader on the closer's thread. Called at
    // most once per open.
    void close(std::unique_ptr<dai::DeviceBootloader> bootloader);

private:
    std::thread thread_;
};

// Walks a stock camera in camera mode (`booted`, as listed) to USB ROM boot
// mode. Returns true with the camera as found in ROM boot mode; on false the
// reason has been recorded (and kept in `why`) and the caller falls back to
// the search by id. The bootloader connection, once its request has gone
// through, is handed to `closer`.
bool walkToRomBoot(const std::string& id, const dai::DeviceInfo& booted, dai::DeviceInfo& inRomBoot, std::string& why,
                   BootloaderCloser& closer);

}  // namespace lirra

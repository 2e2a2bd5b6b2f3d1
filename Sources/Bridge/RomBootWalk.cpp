#include "RomBootWalk.hpp"

#include "BridgeState.hpp"
#include "DeviceDiscovery.hpp"
#include "Session.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

namespace lirra {

namespace {

constexpr double kBootloaderLookupSeconds = 20.0;
constexpr double kRomBootLookupSeconds = 25.0;
// depthai-core's USB ROM boot request reads the bootloader stream until the
// link falls; a camera that ignores the request would hold it forever.
constexpr std::chrono::seconds kRomBootRequestBound{10};

// Bounds one blocking bootloader call: unless disarmed first, a timer thread
// closes the bootloader connection after the bound, which ends the call. The
// destructor disarms and joins, so no thread outlives the scope.
class BootloaderDeadline {
public:
    BootloaderDeadline(dai::DeviceBootloader& bootloader, std::chrono::seconds bound) {
        thread_ = std::thread([this, &bootloader, bound] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_for(lock, bound, [this] { return disarmed_; })) return;
            expired_ = true;
            lock.unlock();
            try {
                bootloader.close();
            } catch (...) {
                // The connection is going away either way.
            }
        });
    }
    ~BootloaderDeadline() { disarm(); }
    BootloaderDeadline(const BootloaderDeadline&) = delete;
    BootloaderDeadline& operator=(const BootloaderDeadline&) = delete;

    // Stops the timer; returns whether it had already closed the connection.
    bool disarm() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            disarmed_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        return expired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool disarmed_ = false;  // guarded by mutex_
    bool expired_ = false;   // guarded by mutex_; read after the join
    std::thread thread_;
};

}  // namespace

BootloaderCloser::~BootloaderCloser() {
    if (thread_.joinable()) thread_.join();
}

void BootloaderCloser::close(std::unique_ptr<dai::DeviceBootloader> bootloader) {
    try {
        thread_ = std::thread([b = std::move(bootloader)]() mutable {
            nameThisThread("lirra-blclose");
            try {
                b->close();
            } catch (...) {
                // The link has fallen already; nothing is left to release.
            }
            b.reset();
        });
    } catch (const std::system_error&) {
        // No thread: the bootloader, moved into the thread's function, was
        // closed and destroyed with it, here.
    }
}

bool walkToRomBoot(const std::string& id, const dai::DeviceInfo& booted, dai::DeviceInfo& inRomBoot, std::string& why,
                   BootloaderCloser& closer) {
    const auto fail = [&why](const std::string& reason) {
        why = reason;
        setError(reason);
        return false;
    };
    bootLog("first-generation R5 in camera mode - walking it to the ROM bootloader");
    dai::DeviceInfo inBootloader;
    bool reached = false;
    try {
        // depthai-core searches for the camera coming back as a bootloader
        // after the jump and returns it: when that is this camera, the walk
        // goes on without a search of its own.
        const dai::DeviceInfo returned = dai::XLinkConnection::bootBootloader(booted);
        reached = returned.getMxId() == id && returned.state == X_LINK_BOOTLOADER;
        if (reached) inBootloader = returned;
    } catch (const std::exception& e) {
        // The jump packet often "fails" because the camera drops off the
        // bus while answering; the lookup below decides.
        bootLog(std::string("bootBootloader returned: ") + e.what());
    }

    if (!reached && !findDeviceInState(X_LINK_BOOTLOADER, id, inBootloader, kBootloaderLookupSeconds)) {
        return fail("camera never reached the bootloader after the jump packet");
    }
    bootLog("bootloader reached - requesting USB ROM boot");

    try {
        // Flashing the bootloader is never allowed: the flash is not touched.
        auto bootloader = std::make_unique<dai::DeviceBootloader>(inBootloader, false);
        {
            BootloaderDeadline deadline(*bootloader, kRomBootRequestBound);
            bootloader->bootUsbRomBootloader();
            if (deadline.disarm()) {
                // The bootloader is closed here, before the search by id.
                return fail("USB ROM boot failed: the camera ignored the request and stayed in its bootloader for " +
                            std::to_string(kRomBootRequestBound.count()) + " s");
            }
        }
        // The request went through and the link has fallen.
        closer.close(std::move(bootloader));
    } catch (const std::exception& e) {
        return fail(std::string("USB ROM boot failed: ") + e.what());
    }

    if (!findDeviceInState(X_LINK_UNBOOTED, id, inRomBoot, kRomBootLookupSeconds)) {
        return fail(
            "camera did not re-enumerate with its selected id; refusing to upload firmware to an unidentified device");
    }
    bootLog("ROM bootloader reached - handing off to depthai");
    return true;
}

}  // namespace lirra

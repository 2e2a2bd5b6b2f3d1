#include "Capture.hpp"

#include "CommandSupport.hpp"
#include "ControlTable.hpp"
#include "ExitStatus.hpp"
#include "UsbNotice.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace lirra::tool {
namespace {

// The frame rates lirra_open takes without clamping them.
constexpr int kMinFps = 1;
constexpr int kMaxFps = 42;

void checkReadableFile(const std::string& path, const std::string& what) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw std::invalid_argument(what + " " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw std::invalid_argument(what + " " + path + " is not a file");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw std::invalid_argument(what + " " + path + ": " + std::strerror(errno));
    std::fclose(f);
}

}  // namespace

CaptureSettings prepareCapture(const CaptureRequest& rq, std::optional<FrameSize> sizeWhenUnset) {
    CaptureSettings s;
    std::memset(&s.options, 0, sizeof s.options);
    s.controls = startingControls();
    for (const auto& assignment : rq.sets) applyAssignment(s.controls, assignment);

    if (rq.fps < kMinFps || rq.fps > kMaxFps)
        throw std::invalid_argument("--fps " + std::to_string(rq.fps) + " is outside " + std::to_string(kMinFps) +
                                    ".." + std::to_string(kMaxFps));
    s.options.fps = rq.fps;

    if (!rq.ispScale.empty() && !rq.size.empty())
        throw std::invalid_argument("give either --isp-scale or --size, not both");
    IspScale scale{};
    if (!rq.ispScale.empty()) scale = parseIspScale(rq.ispScale);
    if (!rq.size.empty()) scale = ispScaleForSize(parseSize(rq.size));
    if (rq.ispScale.empty() && rq.size.empty() && sizeWhenUnset) scale = ispScaleForSize(*sizeWhenUnset);
    s.options.skip_isp_scale = scale.numerator == 0;
    s.options.isp_scale_numerator = scale.numerator;
    s.options.isp_scale_denominator = scale.denominator;
    s.options.orientation = parseOrientation(rq.orientation);

    // Regions are given on the picture as delivered; the library takes
    // sensor fractions, so the orientation is undone here.
    if (!rq.focusRegion.empty())
        s.focusRegion = pictureToSensorRegion(s.options.orientation, parseRegion(rq.focusRegion));
    if (!rq.exposureRegion.empty())
        s.exposureRegion = pictureToSensorRegion(s.options.orientation, parseRegion(rq.exposureRegion));
    s.autofocus = rq.autofocus;

    if (!rq.tuning.empty()) checkReadableFile(rq.tuning, "tuning blob");
    s.options.tuning_blob_path = rq.tuning.empty() ? nullptr : rq.tuning.c_str();
    return s;
}

std::string chooseCamera(const std::string& requested, std::string& failure) {
    failure.clear();
    if (!requested.empty()) return requested;
    const auto cameras = listCameras();
    if (!cameras) {
        failure = "cannot list cameras: " + lastError();
        return "";
    }
    std::string id = firstOpenableCamera(*cameras, failure);
    if (!id.empty()) return id;
    // One that another process streams from says so, as lirra_open would.
    for (const auto& e : *cameras) {
        const std::string mxid = field(e.mxid, sizeof e.mxid);
        if (e.state == LIRRA_DEVICE_BOOTED && heldByAnotherProcess(mxid)) {
            failure = "camera " + mxid + " is " + kInUseByAnotherProcess;
            break;
        }
    }
    reportFailure(nullptr, failure, "");
    reportUnlistedCameras(static_cast<int>(cameras->size()), stderr);
    return "";
}

Boot bootCamera(const std::string& id, const CaptureSettings& settings, lirra_frame_callback onFrame, void* frameUser,
                lirra_boot_log_callback bootLog, void* logUser, Console& console) {
    Boot boot;
    lirra_set_boot_logger(bootLog, logUser);
    // lirra_open cannot be cut short: a stop request meanwhile only says
    // that the stop comes after the boot (see installStopHandlers).
    setBooting(true);
    boot.handle = lirra_open(id.c_str(), &settings.options, onFrame, frameUser);
    setBooting(false);
    if (boot.handle == nullptr) {
        lirra_set_boot_logger(nullptr, nullptr);
        boot.failure = lastError();
        reportFailure(&console, "cannot open camera " + id, boot.failure);
        boot.status = kExitFailure;
        return boot;
    }
    if (stopRequested()) {
        // Ctrl-C came during the boot: close at once; the command leaves
        // nothing behind (no snapshot, no recording).
        closeCamera(boot.handle);
        boot.handle = nullptr;
        boot.status = kExitInterrupted;
        return boot;
    }
    boot.status = kExitOk;
    return boot;
}

void StartingCommands::sendControls(LirraDeviceHandle* handle, long long framesNow) {
    lirra_set_controls(handle, &settings_.controls);
    controlsSent_ = std::chrono::steady_clock::now();
    framesAtControls_ = framesNow;
    pending_ = settings_.focusRegion || settings_.exposureRegion || settings_.autofocus;
}

bool StartingCommands::poll(LirraDeviceHandle* handle, long long framesNow) {
    if (!pending_ || std::chrono::steady_clock::now() - controlsSent_ < kSettle || framesNow <= framesAtControls_)
        return false;
    if (const auto& r = settings_.focusRegion)
        lirra_set_focus_region(handle, static_cast<float>(r->x), static_cast<float>(r->y), static_cast<float>(r->w),
                               static_cast<float>(r->h));
    if (const auto& r = settings_.exposureRegion)
        lirra_set_exposure_region(handle, static_cast<float>(r->x), static_cast<float>(r->y), static_cast<float>(r->w),
                                  static_cast<float>(r->h));
    if (settings_.autofocus) lirra_trigger_autofocus(handle);
    pending_ = false;
    return true;
}

std::string closeCamera(LirraDeviceHandle* handle) {
    const std::string before = lastError();
    lirra_close(handle);
    // The device close goes on on a thread of the library; of the session
    // itself no boot-log line can follow.
    lirra_set_boot_logger(nullptr, nullptr);
    const std::string after = lastError();
    return after != before && after.rfind("close failed", 0) == 0 ? after : "";
}

void reportCloseFailure(Console* console, const std::string& id, const std::string& why) {
    reportFailure(console, "camera " + id + " did not close cleanly", why);
}

}  // namespace lirra::tool

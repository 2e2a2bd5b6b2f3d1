#include "Capture.hpp"

#include "CommandSupport.hpp"
#include "ControlTable.hpp"
#include "CameraListing.hpp"
#include "ExitStatus.hpp"
#include "UsbNotice.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace lirra::tool {
namespace {

// The frame rates lirra_open takes without clamping them.
constexpr int kMinFps = 1;
constexpr int kMaxFps = 42;

// stat gives the reason for a missing path and rules out directories, which fopen can open for
// reading on Linux, and FIFOs, on which it could block. The trial open then catches a file that
// exists but cannot be read.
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

    // Rejected here, since lirra_open would clamp the rate instead: 0 and 43 throw, 1 and 42 pass.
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
    // A zero numerator stands for full sensor resolution, so the flag follows from it; a scale of
    // 1/2 clears the flag.
    s.options.skip_isp_scale = scale.numerator == 0;
    s.options.isp_scale_numerator = scale.numerator;
    s.options.isp_scale_denominator = scale.denominator;
    // Must be set before the regions below, which are mapped with it; until then the field holds
    // only the zero from memset.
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

namespace {

// The boot logger lirra_open gets: the command's own, and the camera the
// library chose when it was opened without an id. The library delivers its
// lines one at a time, on any of its threads; `chosen` is read after
// lirra_open returned.
struct ChoiceRelay {
    lirra_boot_log_callback forward = nullptr;
    void* user = nullptr;
    std::mutex mutex;
    std::string chosen;  // guarded by mutex
};
ChoiceRelay gRelay;

extern "C" void relayBootLog(const char* line, void* user) {
    auto* relay = static_cast<ChoiceRelay*>(user);
    if (line != nullptr) {
        if (std::string id = chosenCameraId(line); !id.empty()) {
            std::lock_guard<std::mutex> lock(relay->mutex);
            relay->chosen = std::move(id);
        }
    }
    if (relay->forward != nullptr) relay->forward(line, relay->user);
}

// Why an open without an id failed, from what the listing shows now; the
// number of cameras listed in `listed` when none of them can be opened
// (-1 otherwise).
std::string whyNoCameraOpened(const std::string& chosen, const std::string& libraryText, int& listed) {
    listed = -1;
    if (!chosen.empty()) return "cannot open camera " + chosen + ": " + libraryText;
    std::string failure;
    const auto cameras = listedCameras(failure);
    if (!cameras) return "cannot list cameras: " + failure;
    if (firstOpenableCamera(*cameras, failure).empty()) {
        listed = static_cast<int>(cameras->size());
        // One that another process streams from says so, as lirra_open
        // does for it by its id.
        for (const auto& e : *cameras) {
            const std::string mxid = field(e.mxid, sizeof e.mxid);
            if (e.state == LIRRA_DEVICE_BOOTED && heldByAnotherProcess(mxid))
                return "camera " + mxid + " is " + kInUseByAnotherProcess;
        }
        return failure;
    }
    return "cannot open a camera: " + libraryText;
}

}  // namespace

std::string cameraWords(const std::string& id) {
    return id.empty() ? "the first camera that can be opened" : "camera " + id;
}

Boot bootCamera(const std::string& requested, const CaptureSettings& settings, lirra_frame_callback onFrame,
                void* frameUser, lirra_boot_log_callback bootLog, void* logUser, Console& console) {
    Boot boot;
    boot.id = requested;
    // Installed before the open and replaced only by closeCamera: the relay's
    // fields are not written while the library may deliver a line.
    lirra_set_boot_logger(nullptr, nullptr);
    gRelay.forward = bootLog;
    gRelay.user = logUser;
    {
        std::lock_guard<std::mutex> lock(gRelay.mutex);
        gRelay.chosen.clear();
    }
    lirra_set_boot_logger(&relayBootLog, &gRelay);
    // lirra_open cannot be cut short: a stop request meanwhile only says
    // that the stop comes after the boot (see installStopHandlers).
    setBooting(true);
    boot.handle = lirra_open(requested.empty() ? nullptr : requested.c_str(), &settings.options, onFrame, frameUser);
    setBooting(false);
    if (requested.empty()) {
        std::lock_guard<std::mutex> lock(gRelay.mutex);
        boot.id = gRelay.chosen;
    }
    if (boot.handle == nullptr) {
        lirra_set_boot_logger(nullptr, nullptr);
        boot.failure = lastError();
        int listed = -1;
        boot.reason = requested.empty() ? whyNoCameraOpened(boot.id, boot.failure, listed)
                                        : "cannot open camera " + requested + ": " + boot.failure;
        reportFailure(&console, boot.reason, "");
        // The cameras on the bus that the listing left out, and why.
        if (listed >= 0) reportUnlistedCameras(listed, stderr);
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

// Starts the wait that poll checks. Without a region or autofocus, pending_ stays false and poll
// has nothing to send.
void StartingCommands::sendControls(LirraDeviceHandle* handle, long long framesNow) {
    lirra_set_controls(handle, &settings_.controls);
    controlsSent_ = std::chrono::steady_clock::now();
    framesAtControls_ = framesNow;
    pending_ = settings_.focusRegion || settings_.exposureRegion || settings_.autofocus;
}

bool StartingCommands::poll(LirraDeviceHandle* handle, long long framesNow) {
    // Both time and a new frame are needed. With 10 frames at sendControls, a poll after 150 ms
    // returns false, as does one after 250 ms still at 10 frames; after 250 ms with 11 frames it
    // sends.
    if (!pending_ || std::chrono::steady_clock::now() - controlsSent_ < kSettle || framesNow <= framesAtControls_)
        return false;
    if (const auto& r = settings_.focusRegion)
        lirra_set_focus_region(handle, static_cast<float>(r->x), static_cast<float>(r->y), static_cast<float>(r->w),
                               static_cast<float>(r->h));
    if (const auto& r = settings_.exposureRegion)
        lirra_set_exposure_region(handle, static_cast<float>(r->x), static_cast<float>(r->y), static_cast<float>(r->w),
                                  static_cast<float>(r->h));
    if (settings_.autofocus) lirra_trigger_autofocus(handle);
    // Makes the commands go out once; another sendControls arms them again.
    pending_ = false;
    return true;
}

std::string closeCamera(LirraDeviceHandle* handle) {
    // Taken before lirra_close because an earlier error's text can still be there and must not
    // count as this close's failure.
    const std::string before = lastError();
    lirra_close(handle);
    // The device close goes on on a thread of the library; of the session
    // itself no boot-log line can follow.
    lirra_set_boot_logger(nullptr, nullptr);
    const std::string after = lastError();
    // rfind from position 0 tests only the start of the text, so new errors that do not begin with
    // "close failed" are left out.
    return after != before && after.rfind("close failed", 0) == 0 ? after : "";
}

// Call it only with text from closeCamera; an empty why would still print the line, just without a
// reason.
void reportCloseFailure(Console* console, const std::string& id, const std::string& why) {
    reportFailure(console, "camera " + id + " did not close cleanly", why);
}

}  // namespace lirra::tool

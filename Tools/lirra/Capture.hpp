// The capture path every command that opens a camera takes (stream,
// snapshot, demo and view), in this order:
//
//   1. prepareCapture: every capture option checked and turned into what
//      lirra_open and the session take, before any camera is touched;
//   2. bootCamera: lirra_open with the boot log shown, with the id asked for
//      or without one (the library then takes the first camera that can be
//      opened and names it in the boot log); a stop request
//      (Ctrl-C) during the boot lets the boot finish, closes the camera and
//      ends with kExitInterrupted;
//   3. StartingCommands: the control record, then the regions (orientation
//      undone) and the autofocus trigger once the record reached the camera;
//   4. closeCamera: the session released, a failed device close reported.
//
// All of it runs on the command's main thread.
#pragma once

#include "LirraBridge.h"
#include "Options.hpp"
#include "PictureRegions.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lirra::tool {

class Console;

// The capture options as typed (shared by stream, snapshot, demo and view).
struct CaptureRequest {
    std::string id;  // empty: the library opens the first camera that can be opened
    int fps = 30;
    std::string ispScale;  // "N/D"; empty: sensor resolution (or --size)
    std::string size;      // "WxH": the ISP scale giving that frame size
    std::string orientation = "normal";
    std::string tuning;             // tuning blob path; empty: none
    std::vector<std::string> sets;  // NAME=VALUE on top of the starting record
    std::string focusRegion;        // x,y,w,h on the picture as shown
    std::string exposureRegion;     // x,y,w,h on the picture as shown
    bool autofocus = false;
};

// What the boot and the session take, checked.
struct CaptureSettings {
    // tuning_blob_path points into the request, which outlives lirra_open.
    lirra_open_options options{};
    lirra_controls controls{};                          // starting record + --set
    std::optional<Region> focusRegion, exposureRegion;  // sensor fractions
    bool autofocus = false;
};

// Checks the request; throws std::invalid_argument with the message for the
// user. sizeWhenUnset: the frame size to use when neither --isp-scale nor
// --size is given (none: full sensor resolution).
CaptureSettings prepareCapture(const CaptureRequest& request, std::optional<FrameSize> sizeWhenUnset = std::nullopt);

// What a command says of the camera it opens: "camera ID", or before an
// open without an id "the first camera that can be opened".
std::string cameraWords(const std::string& id);

struct Boot {
    LirraDeviceHandle* handle = nullptr;  // open when status is kExitOk
    // The camera's MX id: the one asked for, or the one the library chose
    // (its boot-log line); "" when an open without an id chose none.
    std::string id;
    // kExitOk; kExitFailure: not opened, reported on stderr, reason in
    // 'failure'; kExitInterrupted: a stop request came during the boot, the
    // camera was closed again.
    int status = 0;
    std::string failure;  // the library's last-error text
    std::string reason;   // the line reported: what failed and why
};

// Opens the camera `requested` ("": without an id) with the boot log going
// to bootLog (installed for the session; closeCamera removes it). A failed
// open without an id is explained from the listing ("no camera found", "no
// openable camera among the N listed (see 'lirra list')", with the cameras
// the listing left out). Call after installStopHandlers.
Boot bootCamera(const std::string& requested, const CaptureSettings& settings, lirra_frame_callback onFrame,
                void* frameUser, lirra_boot_log_callback bootLog, void* logUser, Console& console);

// The control record first, the regions and the autofocus trigger after it:
// the control worker's first pass sends the whole record (focus mode
// included), which would undo a region sent before it. The worker sends
// within one period (about 33 ms); a few periods and a frame later it has.
class StartingCommands {
public:
    explicit StartingCommands(const CaptureSettings& settings) : settings_(settings) {}

    // Sends the control record; framesNow: frames that arrived so far.
    void sendControls(LirraDeviceHandle* handle, long long framesNow);
    // Sends the regions and the trigger once the record settled and a frame
    // followed; returns true on the call that sent them.
    bool poll(LirraDeviceHandle* handle, long long framesNow);
    bool pending() const { return pending_; }
    // Whether a focus region is among them (the camera then runs
    // automatic focus on it).
    bool sendsFocusRegion() const { return settings_.focusRegion.has_value(); }

    static constexpr std::chrono::milliseconds kSettle{200};

private:
    const CaptureSettings& settings_;
    std::chrono::steady_clock::time_point controlsSent_{};
    long long framesAtControls_ = 0;
    bool pending_ = false;
};

// Closes the session and removes the boot logger. Returns the library's
// text when the device close had failed by the time lirra_close returned
// (the session is released anyway), "" otherwise. The library closes the
// device on a thread of its own, so a failure that comes later is only in
// its last error and boot log, not reported here.
std::string closeCamera(LirraDeviceHandle* handle);
// "lirra: camera ID did not close cleanly: why".
void reportCloseFailure(Console* console, const std::string& id, const std::string& why);

}  // namespace lirra::tool

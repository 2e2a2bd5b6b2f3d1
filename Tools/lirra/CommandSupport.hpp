// What the subcommands share: stop requests (Ctrl-C, SIGTERM, SIGHUP, a
// closed standard output), one-line failure reports, and the camera listing with
// the words and codes the tool shows for each state.
#pragma once

#include "CameraListing.hpp"
#include "LirraBridge.h"

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace lirra::tool {

class Console;

// ---------------------------------------------------------------------------
// Stop requests

// Ctrl-C (SIGINT), SIGTERM and SIGHUP (the terminal closed) ask the command
// to stop (stopRequested()): the camera is closed as for Ctrl-C, with the
// same lines and exit status. A second request gives up at once with
// kExitInterrupted. A closed standard
// output (SIGPIPE) asks for a stop too, or is ignored (the viewer, whose
// browsers may go away mid-write). Installed by each command that opens a
// camera, before it does.
enum class BrokenPipe { Stops, Ignored };
void installStopHandlers(BrokenPipe brokenPipe);

// Whether Ctrl-C, SIGTERM, SIGHUP or a broken pipe asked the tool to stop.
bool stopRequested();
// Set while lirra_open runs (it cannot be cut short): a stop request then
// tells the user that the stop comes after the boot.
void setBooting(bool booting);

// ---------------------------------------------------------------------------
// Reporting

// The library's last-error text ("" when none).
std::string lastError();
// One line on stderr, "lirra: what: why" (or "lirra: what"); ends the
// console's status line first when a console is given.
void reportFailure(Console* console, const std::string& what, const std::string& why);
// The library's boot-log line that reports a lost camera ("[ 1.23s] camera
// lost: ...") without its time stamp; "" for any other line.
std::string cameraLostText(const std::string& line);
// Whether a boot-log line says the camera sends MJPEG over a link too slow
// for its NV12 ("... transport: MJPEG ..."); the library decodes it, so
// frames still arrive as NV12.
bool saysMjpegTransport(const std::string& line);
// The MX id in the library's boot-log line that names the camera an open
// without an id chose ("[ 0.12s] camera ID chosen: ..."); "" for any other
// line.
std::string chosenCameraId(const std::string& line);
// value with the given number of decimals.
std::string fixed(double value, int decimals);

// ---------------------------------------------------------------------------
// Cameras (their states' names: CameraStates.hpp)

std::string usbSpeedWords(int code);

// Lists the cameras (CameraListing); on failure reports it and returns
// nullopt.
std::optional<std::vector<lirra_device_entry>> listCameras();

}  // namespace lirra::tool

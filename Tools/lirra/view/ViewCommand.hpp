// lirra view: opens a session and serves a local page that shows it live
// (picture, boot log, telemetry, every control, regions, snapshot, stop).
#pragma once

#include "Capture.hpp"

#include <string>

namespace lirra::tool {

class Console;

struct ViewOptions {
    int port = 8457;                   // 0: any free port
    std::string listen = "127.0.0.1";  // another address is allowed with a warning
};

// Takes every capture option of 'lirra stream' (Capture.hpp). Returns the
// exit status: kExitOk after a clean stop (Ctrl-C, SIGTERM, SIGHUP or the page's stop
// button), kExitFailure when the camera could not be opened or was lost,
// kExitUsage for bad options, kExitInterrupted when stopped before the
// camera streamed (Ctrl-C during the boot). Installs the stop handlers.
int runView(const CaptureRequest& request, const ViewOptions& options, Console& console);

}  // namespace lirra::tool

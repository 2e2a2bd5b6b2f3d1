// lirra view: opens a session and serves a local page that shows it live
// (picture, boot log, telemetry, every control, regions, snapshot, stop).
#pragma once

#include "Commands.hpp"

#include <string>

namespace lirra::tool {

class Console;

struct ViewOptions {
    int port = 8457;                    // 0: any free port
    std::string listen = "127.0.0.1";   // another address is allowed with a warning
};

// Returns the exit status: 0 after a clean stop (Ctrl-C or the page's stop
// button), 1 when the camera could not be opened or was lost, 2 for bad
// options. Installs its own Ctrl-C handling.
int runView(const StreamRequest& request, const ViewOptions& options, Console& console);

}  // namespace lirra::tool

// The subcommands, run after the command line was parsed. Each returns the
// process exit status and reports failures itself (one line on stderr).
#pragma once

#include <string>
#include <vector>

namespace lirra::tool {

class Console;

int runList(bool json);

struct StreamRequest {
    std::string id;                 // empty: first openable listed camera
    int fps = 30;
    std::string ispScale;           // "N/D"; empty: sensor resolution
    std::string orientation = "normal";
    std::string tuning;             // tuning blob path; empty: none
    double seconds = 0;             // > 0: stream this long; 0: until Ctrl-C
    long long frames = 0;           // > 0: stop after this many frames
    std::vector<std::string> sets;  // NAME=VALUE
    std::string focusRegion;        // x,y,w,h
    std::string exposureRegion;     // x,y,w,h
    bool autofocus = false;
    std::string snapshot;           // PNG path
    std::string record;             // Y4M path
    // Applied on top of 'sets' once the stream has run laterAfter seconds.
    std::vector<std::string> laterSets;
    double laterAfter = 0;
};

int runStream(const StreamRequest& request, Console& console);

// Ctrl-C (SIGINT) and SIGTERM end a stream cleanly; installed by main.
void installStopHandlers();

}  // namespace lirra::tool

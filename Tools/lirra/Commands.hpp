// The subcommands, run after the command line was parsed. Each returns the
// process exit status (ExitStatus.hpp) and reports failures itself (one line
// on stderr). list: ListCommand.cpp; stream, snapshot and demo:
// StreamCommand.cpp; view: view/ViewCommand.cpp; exec: ExecCommand.cpp;
// shared parts: Capture (the way to an open camera and back) and
// CommandSupport.
#pragma once

#include "Capture.hpp"

#include <string>
#include <vector>

namespace lirra::tool {

class Console;

int runList(bool json);

// stream, snapshot and demo: the capture options and what the stream does.
struct StreamRequest : CaptureRequest {
    double seconds = 0;    // > 0: stream this long; 0: until Ctrl-C
    long long frames = 0;  // > 0: stop after this many frames
    std::string snapshot;  // PNG path
    std::string record;    // Y4M path
    bool json = false;     // one JSON object per output line
    // Applied on top of 'sets' once the stream has run laterAfter seconds.
    std::vector<std::string> laterSets;
    double laterAfter = 0;
};

int runStream(const StreamRequest& request, Console& console);

// Runs argv[0] with argv[1..] in place of this process, on the simulated
// camera bus with its USB view arranged (builds on the simulated bus only).
// Returns only when the program cannot be started.
int runExec(const std::vector<std::string>& command);
// Built against the real depthai-core: runs the program as a child while
// this process keeps the scenario's cameras on the emulated USB bus, where
// the real XLink finds them. Ends with the child's status.
int runExecOnEmulatedCameras(const std::string& scenario, const std::vector<std::string>& command);

}  // namespace lirra::tool

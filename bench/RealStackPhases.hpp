// What one child run of the real-stack benchmark measures, each on an
// emulated USB bus of its own in this process; the samples go to the parent
// (ChildRuns.hpp).
#pragma once

#include <string>

struct PhaseOptions {
    int width = 1920;      // stream: the frame width
    double seconds = 3;    // stream, idle: the measuring window
    int rounds = 1;        // reopen: how many
    int round = 0;         // close: which of the parent's rounds this is
    int soak = 0;          // reopen: warm toggles after the rounds, with the footprint
    std::string state;     // cold, reopen: the camera's state at the start
    bool bootLog = false;  // each open's boot log on standard error, stamped
};

// A streaming session at `width`: the frames' delay beyond the camera's
// latency, CPU per frame, wake-ups and CPU of the session's threads, of the
// process and of each named thread.
bool measureStream(const PhaseOptions& o);
// A session whose camera has stopped sending: wake-ups and CPU as above.
bool measureIdle(const PhaseOptions& o);
// lirra_close of a streaming session whose controls were set; one a
// process, since depthai-core keeps what it knew of a bus that went away.
bool measureClose(const PhaseOptions& o);
// One lirra_open from `state` to the first frame.
bool measureColdOpen(const PhaseOptions& o);
// lirra_close then lirra_open of the same camera to the first frame,
// `rounds` times; warm when LIRRA_KEEP_WARM_MS was set when the library was
// loaded. Then `soak` more toggles and the footprint.
bool measureReopen(const PhaseOptions& o);

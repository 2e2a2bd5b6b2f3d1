// The real-stack benchmark's report: what its child runs reported, turned
// into the rows of Rows.hpp (medians over the repetitions).
#pragma once

#include "Baseline.hpp"
#include "ChildRuns.hpp"

#include <map>
#include <string>
#include <vector>

// The frame widths the sessions stream at: the simulated benchmark's two
// sizes, and a small one that shows what the emulated wire costs a frame of
// almost no bytes.
constexpr int kStreamWidths[] = {1920, 3840, 480};

// The session figures, one entry per repetition.
struct SessionRuns {
    std::vector<Figures> baseline;
    std::map<int, std::vector<Samples>> streaming;  // by frame width (kStreamWidths)
    std::vector<Samples> idle;                      // no frames
    Samples close;                                  // every lirra_close
    int failed = 0;                                 // child runs that did not finish
};

// The time-to-picture figures.
struct PictureRuns {
    std::map<std::string, Samples> cold;  // by the camera's state, one sample per open
    Samples reopenWarm;
    Samples reopenCold;  // camera mode: the close resets it, the reopen walks it again
    int soak = 0;
    std::map<std::string, int> failedCold;  // opens that did not reach a first frame, by state
    int failedWarm = 0;                     // 1 when the warm reopens did not finish
    int failedReopenCold = 0;               // 1 when the cold reopens did not finish
};

// `threads`: each thread name's wake-ups and CPU too.
void printSessionRows(const SessionRuns& runs, double seconds, bool threads);
void printPictureRows(const PictureRuns& runs);

// The lirra tool's exit statuses, the one scheme every subcommand uses.
#pragma once

namespace lirra::tool {

// Everything asked for was done.
constexpr int kExitOk = 0;
// A runtime failure: no camera found, boot failed, camera lost, a file that
// cannot be written, a library error.
constexpr int kExitFailure = 1;
// A usage error: anything on the command line the tool refuses, including
// what the argument parser rejects. Always reported before a camera is
// touched.
constexpr int kExitUsage = 2;
// Stopped by Ctrl-C (SIGINT), SIGTERM or SIGHUP before the work could be
// done (128 + SIGINT, as shells report it).
constexpr int kExitInterrupted = 130;

// lirra exec could not start the program (as env(1) reports it): not found,
// or found but not executable. Otherwise lirra exec ends with the program's
// own status.
constexpr int kExitCommandNotFound = 127;
constexpr int kExitCommandNotRunnable = 126;

}  // namespace lirra::tool

#pragma once
// The launcher program: locating the host application from the launcher's own
// bundle, and the program body `main` runs.

#include <optional>
#include <string>

#include "lirra/platform/Platform.hpp"

namespace lirra {

// The host application bundle (its path, after symbolic links in the
// launcher's path are resolved) when `bundle` sits in that host's
// Contents/Library/LoginItems directory with the matching identifiers and the
// host has an executable; otherwise nothing. No side effects, no logging.
std::optional<std::string> hostApplication(const platform::Bundle& bundle, platform::Bundles& bundles);

// The program: checks where it sits, wires the demand watcher to the host
// launcher and runs the main run loop. Main thread only. Returns the exit
// status, always 0.
int runLauncher(const platform::Platform& platform);

}  // namespace lirra

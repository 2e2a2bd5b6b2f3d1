// Background reporter of what XLink sees on the bus while lirra_open boots a
// camera. It only observes: it never acts on a camera and never influences
// the open sequence.
#pragma once

#include <atomic>

namespace lirra {

// Thread body. Polls the bus every 80 ms while *running is true and writes a
// boot-log line whenever the text describing the first listed device
// changes. Failed polls are dropped silently. The owner sets *running to true
// before starting the thread, clears it with a release store to stop it, and
// always joins the thread before the flag goes away.
void runBootWatcher(const std::atomic<bool>* running);

}  // namespace lirra

// Pacing the testbed's uevents to the udev monitors of this process.
#pragma once

#include <string>

namespace lirra::usbemu::detail {

// umockdev delivers a uevent to each listener (a udev monitor of this
// process, bound to <testbed>/event<fd>) with one non-blocking send, and
// aborts the process when that send fails. A datagram socket takes only
// net.unix.max_dgram_qlen (10) messages before sends fail with EAGAIN, so a
// burst of adds while the monitor thread is starved (a busy machine) would
// abort. Before each uevent, wait until every listener has drained its queue;
// the wait is bounded so a listener that stopped reading cannot hang us.
// `root` is the testbed's root directory. Any thread; the bus calls it
// under its own lock.
void waitForUeventListeners(const std::string& root);

}  // namespace lirra::usbemu::detail

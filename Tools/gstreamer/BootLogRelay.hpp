// The library's boot log, shared by every source of the process.
//
// The library has one boot-log sink per process, so the plugin installs one
// relay while any source is open and hands each line to the sources it
// concerns: a line made on a source's own thread inside lirra_open, or on
// its session's frame thread (which is where "camera lost: ..." comes
// from), goes to that source; a line from one of the library's own threads
// (the boot watcher, a device close) goes to every source opening a camera,
// or to every source when none is. A host program that installs its own
// boot logger while a source is open replaces the relay.
//
// Locks: the library calls the relay under its boot-log lock; the relay
// then takes its own list's lock and calls the listeners with both held.
// The library's sink is installed and removed under a separate lock that
// the relay never takes inside a line, never with the list's lock held, so
// the order is always boot-log lock, then the list's.
#pragma once

#include <string>
#include <thread>

namespace lirra::gst {

class BootLogListener {
public:
    // text: the line without its "[ s.ss s] " stamp. Runs under the library's
    // boot-log lock: return promptly, call no library function that opens,
    // closes or sets the boot logger.
    // mine: the line came from this listener's own threads (inside its
    // lirra_open or on its frame thread); otherwise it is one of the
    // library's own threads' lines, handed to several listeners.
    virtual void bootLine(const std::string& line, const std::string& text, bool mine) = 0;

protected:
    ~BootLogListener() = default;
};

class BootLogRelay {
public:
    // A source about to open a camera joins (the relay is installed when
    // it is the first); it leaves once its session is closed. After leave()
    // returns, no line is delivered to it any more.
    static void join(BootLogListener* listener);
    static void leave(BootLogListener* listener);
    // The calling thread enters (opening true) or leaves this listener's
    // lirra_open.
    static void opening(BootLogListener* listener, bool opening);
    // The listener's session delivers its frames on this thread.
    static void frameThreadIs(BootLogListener* listener, std::thread::id thread);

    // "camera lost: ..." without the stamp, or "" for any other line.
    static std::string lostText(const std::string& text);
};

}  // namespace lirra::gst

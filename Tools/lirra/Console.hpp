// The tool's standard output: permanent lines (boot log, messages) and, on a
// terminal, one status line that is redrawn in place below them.
//
// Threads: line() is called from the library's threads (boot-log callback,
// with the library's boot-log lock held) and from the main thread; status()
// from the main thread only. One mutex orders all output; the main thread
// never calls into the library while holding it, so the two locks never nest
// the other way round.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace lirra::tool {

class Console {
public:
    // terminal: whether stdout is a terminal (in-place refresh allowed).
    explicit Console(bool terminal) : terminal_(terminal) {}

    bool terminal() const { return terminal_; }

    // Prints a permanent line; on a terminal the status line is moved below it.
    void line(const std::string& text);
    // Terminal: replaces the status line in place. Otherwise prints it as a
    // plain line (the caller chooses how often).
    void status(const std::string& text);
    // Terminal: ends the status line so that what follows starts on a fresh
    // line. Idempotent.
    void endStatus();
    // Standard output can no longer be written (the reader went away).
    bool broken() const { return broken_.load(); }

private:
    void flush();  // caller holds mutex_

    std::atomic<bool> broken_{false};
    std::mutex mutex_;
    const bool terminal_;
    bool statusShown_ = false;
    std::string status_;
};

}  // namespace lirra::tool

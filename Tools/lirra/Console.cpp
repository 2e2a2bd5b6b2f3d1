/*
 * Serialises the tool's output under one mutex, redrawing the status line below each permanent
 * line on a terminal and printing plain lines otherwise.
 */
#include "Console.hpp"

#include <cstdio>

namespace lirra::tool {

void Console::flush() {
    // The stream's error flag stays set, so a print that failed earlier is caught even when this
    // flush succeeds; broken_ is never cleared again.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) broken_.store(true);
}

void Console::line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminal_ && statusShown_) {
        // Clear the status line, print the line, redraw the status below it.
        std::fprintf(stdout, "\r\033[K%s\n%s", text.c_str(), status_.c_str());
    } else {
        std::fprintf(stdout, "%s\n", text.c_str());
    }
    flush();
}

void Console::status(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminal_) {
        status_ = text;
        statusShown_ = true;
        std::fprintf(stdout, "\r\033[K%s", text.c_str());
    } else {
        std::fprintf(stdout, "%s\n", text.c_str());
    }
    flush();
}

void Console::endStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminal_ && statusShown_) {
        std::fputs("\n", stdout);
        flush();
    }
    // With the flag down, a second call prints nothing.
    statusShown_ = false;
    status_.clear();
}

}  // namespace lirra::tool

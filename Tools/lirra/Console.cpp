#include "Console.hpp"

#include <cstdio>

namespace lirra::tool {

void Console::line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminal_ && statusShown_) {
        // Clear the status line, print the line, redraw the status below it.
        std::fprintf(stdout, "\r\033[K%s\n%s", text.c_str(), status_.c_str());
    } else {
        std::fprintf(stdout, "%s\n", text.c_str());
    }
    std::fflush(stdout);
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
    std::fflush(stdout);
}

void Console::endStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminal_ && statusShown_) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
    statusShown_ = false;
    status_.clear();
}

}  // namespace lirra::tool

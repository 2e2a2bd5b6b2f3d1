#pragma once
// The unified logging system: one logger per subsystem and category.

#include <memory>
#include <string>

namespace lirra::platform {

enum class LogLevel { debug, info, notice, error, fault };

class Logger {
public:
    virtual ~Logger() = default;
    // `format` is the message's format string as written at the call site
    // (with its privacy markers); `text` the finished message.
    virtual void write(LogLevel level, const char* format, const std::string& text) = 0;
};

class Logging {
public:
    virtual ~Logging() = default;
    virtual std::shared_ptr<Logger> makeLogger(const std::string& subsystem, const std::string& category) = 0;
};

// printf-style logging. "%{public}s" is a string marked public; every argument
// this program logs is public (integers are by default), so the finished text
// is handed over whole.
void log(Logger& logger, LogLevel level, const char* format, ...);

}  // namespace lirra::platform

#include "lirra/platform/Logging.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace lirra::platform {

namespace {

// The printf format behind a logging format: privacy markers such as
// "{public}" right after a '%' are dropped.
std::string printfFormat(const char* format) {
    std::string out;
    for (const char* p = format; *p != '\0'; ++p) {
        out += *p;
        if (*p == '%' && p[1] == '{') {
            const char* close = std::strchr(p + 1, '}');
            if (close != nullptr) p = close;
        }
    }
    return out;
}

}  // namespace

// The call sites' format strings are the unified logging system's (with
// "%{public}s" and the like), so the function carries no printf format
// attribute and the printf format built from them is not a literal here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void log(Logger& logger, LogLevel level, const char* format, ...) {
    const std::string plain = printfFormat(format);
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, plain.c_str(), measure);
    va_end(measure);
    std::string text;
    if (length > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), plain.c_str(), args);
        text.assign(buffer.data(), static_cast<std::size_t>(length));
    }
    va_end(args);
    logger.write(level, format, text);
}
#pragma GCC diagnostic pop

}  // namespace lirra::platform

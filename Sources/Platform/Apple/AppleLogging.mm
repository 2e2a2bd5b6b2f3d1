// os_log, one logger per subsystem and category. The message is formatted by
// the caller; every argument the launcher logs is public, so the finished
// text goes out as one public string.

#include <os/log.h>

#include "ApplePlatform.hpp"

namespace lirra::platform {

namespace {

os_log_type_t nativeType(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return OS_LOG_TYPE_DEBUG;
    case LogLevel::info: return OS_LOG_TYPE_INFO;
    case LogLevel::notice: return OS_LOG_TYPE_DEFAULT;
    case LogLevel::error: return OS_LOG_TYPE_ERROR;
    case LogLevel::fault: return OS_LOG_TYPE_FAULT;
    }
    return OS_LOG_TYPE_DEFAULT;
}

class AppleLogger : public Logger {
public:
    explicit AppleLogger(os_log_t log) : log(log) {}
    void write(LogLevel level, const char*, const std::string& text) override {
        os_log_with_type(log, nativeType(level), "%{public}s", text.c_str());
    }

private:
    os_log_t log;
};

class AppleLogging : public Logging {
public:
    std::shared_ptr<Logger> makeLogger(const std::string& subsystem, const std::string& category) override {
        return std::make_shared<AppleLogger>(os_log_create(subsystem.c_str(), category.c_str()));
    }
};

}  // namespace

std::shared_ptr<Logging> makeAppleLogging() {
    return std::make_shared<AppleLogging>();
}

}  // namespace lirra::platform

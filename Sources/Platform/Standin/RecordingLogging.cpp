/*
 * Keeps log messages in memory so they can be inspected later, and optionally echoes them to a
 * stream. Each logger it makes forwards to the shared recorder, where one mutex guards both the
 * entries and the list of loggers made.
 */
#include "lirra/standin/RecordingLogging.hpp"

namespace lirra::standin {

const char* levelName(platform::LogLevel level) {
    switch (level) {
    case platform::LogLevel::debug: return "debug";
    case platform::LogLevel::info: return "info";
    case platform::LogLevel::notice: return "notice";
    case platform::LogLevel::error: return "error";
    case platform::LogLevel::fault: return "fault";
    }
    // Reached only by a value outside the listed levels.
    return "?";
}

namespace {

class RecordingLogger : public platform::Logger {
public:
    RecordingLogger(std::shared_ptr<RecordingLogging> owner, std::string subsystem, std::string category)
        : owner(std::move(owner)), subsystem(std::move(subsystem)), category(std::move(category)) {}

    void write(platform::LogLevel level, const char* format, const std::string& text) override {
        owner->record(LogEntry{subsystem, category, level, format, text});
    }

private:
    // A strong reference, so the recorder outlives every logger it made.
    std::shared_ptr<RecordingLogging> owner;
    std::string subsystem;
    std::string category;
};

}  // namespace

// A null stream turns echoing off; entries are recorded either way.
RecordingLogging::RecordingLogging(std::FILE* echoStream) : echo(echoStream) {}

std::shared_ptr<platform::Logger> RecordingLogging::makeLogger(const std::string& subsystem,
                                                               const std::string& category) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        made.emplace_back(subsystem, category);
    }
    // shared_from_this requires the recorder itself to be owned by a shared_ptr.
    return std::make_shared<RecordingLogger>(shared_from_this(), subsystem, category);
}

// Returns a copy taken under the lock, so later writes do not disturb the caller.
std::vector<LogEntry> RecordingLogging::entries() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

// Counts exact matches of the formatted text, not of the format string or a part of it.
std::size_t RecordingLogging::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (const LogEntry& entry : recorded) n += entry.text == text ? 1 : 0;
    return n;
}

std::vector<std::pair<std::string, std::string>> RecordingLogging::loggersMade() const {
    std::lock_guard<std::mutex> lock(mutex);
    return made;
}

// Echoing under the lock keeps lines whole and in the same order as the entries. The flush makes
// each line visible before the call returns.
void RecordingLogging::record(LogEntry entry) {
    std::lock_guard<std::mutex> lock(mutex);
    if (echo != nullptr) {
        std::fprintf(echo, "%s %s:%s %s\n", levelName(entry.level), entry.subsystem.c_str(), entry.category.c_str(),
                     entry.text.c_str());
        std::fflush(echo);
    }
    recorded.push_back(std::move(entry));
}

}  // namespace lirra::standin

#pragma once
// A logging system that keeps every entry (subsystem, category, level, format
// and finished text) for tests, and optionally echoes it to a stream.

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "lirra/platform/Logging.hpp"

namespace lirra::standin {

struct LogEntry {
    std::string subsystem;
    std::string category;
    platform::LogLevel level;
    std::string format;
    std::string text;
};

const char* levelName(platform::LogLevel level);

class RecordingLogging : public platform::Logging, public std::enable_shared_from_this<RecordingLogging> {
public:
    // `echo`: where each entry is also written as one line ("<level> <subsystem>:<category> <text>"), or null.
    explicit RecordingLogging(std::FILE* echo = nullptr);

    std::shared_ptr<platform::Logger> makeLogger(const std::string& subsystem, const std::string& category) override;

    std::vector<LogEntry> entries() const;
    // Entries whose finished text is `text`.
    std::size_t count(const std::string& text) const;
    // The (subsystem, category) pairs loggers were made for, in order.
    std::vector<std::pair<std::string, std::string>> loggersMade() const;

    void record(LogEntry entry);

private:
    std::FILE* echo;
    mutable std::mutex mutex;
    std::vector<LogEntry> recorded;
    std::vector<std::pair<std::string, std::string>> made;
};

}  // namespace lirra::standin

// Runs a program as a child process with pipes on stdout and stderr, for
// tests that drive the command-line tool and the C host example the way a
// user or a host does. Every wait is bounded; a child still running when its
// Process is destroyed is killed and reaped.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lirra::test {

struct ProcessResult {
    bool exited = false;  // ended through exit(); exitCode is valid
    int exitCode = -1;
    int signal = 0;         // the signal that ended it, when it did not exit
    bool timedOut = false;  // killed by the test after the timeout
    std::string out;
    std::string err;
};

class Process {
public:
    // env: variables to set (value) or remove (nullopt) on top of this
    // process's environment.
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads output until pred(stdout so far) holds, the child ends or the
    // timeout passes; returns pred's last result.
    bool waitForOutput(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout);
    void sendSignal(int sig);
    // Waits for the end (killing the child after the timeout).
    ProcessResult wait(std::chrono::milliseconds timeout);

private:
    // Reads whatever is available within at most 'slice'.
    void pump(std::chrono::milliseconds slice);
    bool reap(bool block);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool reaped_ = false;
    ProcessResult result_;
};

ProcessResult run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::optional<std::string>>& env = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(120));

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file in the directory and returns its path.
    std::string write(const std::string& name, const std::string& content) const;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace lirra::test

/*
 * Starts this program again with a pipe on a fixed descriptor, collects what the child writes
 * there until the pipe closes, then reaps the child and turns the text into named samples. The
 * child's side writes one line per sample, so both ends must agree on the descriptor and the line
 * format.
 */
#include "ChildRuns.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

constexpr int kSampleFd = 3;

std::string ownProgram() {
    char path[PATH_MAX];
    // readlink adds no terminator, so one byte is kept back for it; a failure gives an empty path.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = '\0';
    return path;
}

void parseSamples(const std::string& text, Samples& out) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // The split is at the last blank: "open cold 12.5" gives 12.5 under "open cold". Lines
        // without a name or a number are skipped.
        const auto blank = line.rfind(' ');
        if (blank == std::string::npos || blank == 0) continue;
        char* rest = nullptr;
        const double value = std::strtod(line.c_str() + blank + 1, &rest);
        if (rest == line.c_str() + blank + 1) continue;
        out[line.substr(0, blank)].push_back(value);
    }
}

}  // namespace

bool runChild(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
              Samples& out) {
    const std::string program = ownProgram();
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // An inherited variable that env also sets is left out, so the child sees only the new
        // value.
        for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
        if (!replaced) envText.push_back(entry);
    }
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copy made on descriptor 3
    // does not inherit the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "pipe: %s\n", std::strerror(errno));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kSampleFd);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // If the parent kept this write end, the read loop would never see the end of the pipe.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        std::fprintf(stderr, "cannot run %s: %s\n", program.c_str(), std::strerror(spawned));
        return false;
    }
    std::string text;
    char buffer[4096];
    // Reading comes before waiting: a child that fills the pipe would otherwise block in its write
    // and never exit.
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Samples are kept even from a child that failed; the result tells the caller about the
    // failure.
    parseSamples(text, out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string what;
        for (const auto& a : args) what += " " + a;
        std::fprintf(stderr, "the measurement%s ended with %s %d\n", what.c_str(),
                     WIFEXITED(status) ? "exit status" : "signal",
                     WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        return false;
    }
    return true;
}

void report(const std::string& name, double value) {
    char line[512];
    const int n = std::snprintf(line, sizeof line, "%s %.6f\n", name.c_str(), value);
    // A line cut short would lose its newline or value, so such a sample is dropped whole.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof line) {
        const ssize_t written = write(kSampleFd, line, static_cast<std::size_t>(n));
        (void)written;
    }
}

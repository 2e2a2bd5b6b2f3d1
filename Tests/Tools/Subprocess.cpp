/*
 * Starts a child with stdout and stderr on pipes, gathers both streams and the exit status in one
 * result, and provides temporary directories for test files. The constructor spawns the child;
 * waitForOutput and wait then call pump repeatedly to move output from the pipes into result_. A
 * descriptor of -1 marks a stream that has ended. reap collects the status once, and reaped_ then
 * keeps signals away from a pid the system may have given to another process.
 */
#include "Subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace lirra::test {

using Clock = std::chrono::steady_clock;

// The caller's changes are applied to a copy of the environment, so this process keeps its own.
// argv[0] must be a path, as posix_spawn does not search PATH.
Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        // Splits at the first '=' only, so A=b=c gives the name A and the value b=c.
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : vars) envStrings.push_back(name + "=" + value);
    // The pointers refer into envStrings, which must not grow from here on and must live until the
    // spawn.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipe ends out of other children, where a stray write end would hold
    // back end of file. The dup2 copies below do not carry the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    const int rc = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or reading would never reach end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    // The destructor does not run when a constructor throws, so the read ends are closed here.
    if (rc != 0) {
        close(outFd_);
        close(errFd_);
        outFd_ = errFd_ = -1;
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(rc));
    }
}

Process::~Process() {
    if (pid_ > 0 && !reaped_) {
        // Without the kill, the blocking reap would last as long as the child chose to run.
        kill(pid_, SIGKILL);
        reap(true);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

void Process::pump(std::chrono::milliseconds slice) {
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = pollfd{outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = pollfd{errFd_, POLLIN, 0};
    if (n == 0) return;
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(slice.count())) <= 0) return;
    for (int i = 0; i < n; ++i) {
        // A hang-up can arrive with data still in the pipe, so it leads to a read as well; the
        // stream is closed only when read returns 0 or fails for good.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[65536];
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        const bool isOut = fds[i].fd == outFd_;
        if (got > 0) {
            (isOut ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            close(fds[i].fd);
            (isOut ? outFd_ : errFd_) = -1;
        }
    }
}

bool Process::reap(bool block) {
    if (reaped_ || pid_ <= 0) return true;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r != pid_) return false;
    reaped_ = true;
    if (WIFEXITED(status)) {
        result_.exited = true;
        result_.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result_.signal = WTERMSIG(status);
    }
    return true;
}

// pred is tried first on output already gathered, and once more when time runs out or both pipes
// have closed.
bool Process::waitForOutput(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!pred(result_.out)) {
        if (Clock::now() >= deadline) return pred(result_.out);
        if (outFd_ < 0 && errFd_ < 0) return pred(result_.out);
        pump(std::chrono::milliseconds(20));
    }
    return true;
}

void Process::sendSignal(int sig) {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

// Drains the pipes before waiting for the status, since a child blocked on a full pipe would never
// exit. Both phases share one deadline.
ProcessResult Process::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (outFd_ >= 0 || errFd_ >= 0) {
        if (Clock::now() >= deadline) {
            result_.timedOut = true;
            kill(pid_, SIGKILL);
            break;
        }
        pump(std::chrono::milliseconds(50));
    }
    // Both pipes closed: the child (and anything it exec'ed) is ending.
    while (!reap(false)) {
        // A child can close its outputs and run on, so the deadline is checked here too.
        if (Clock::now() >= deadline && !result_.timedOut) {
            result_.timedOut = true;
            kill(pid_, SIGKILL);
        }
        if (result_.timedOut) {
            reap(true);
            break;
        }
        pump(std::chrono::milliseconds(10));
    }
    return result_;
}

ProcessResult run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
                  std::chrono::milliseconds timeout) {
    Process p(argv, env);
    return p.wait(timeout);
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/lirra-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const std::string p = file(name);
    std::ofstream f(p, std::ios::binary);
    f << content;
    // Also catches a failed open, which leaves the stream in a failed state.
    if (!f) throw std::runtime_error("cannot write " + p);
    return p;
}

}  // namespace lirra::test

// lirra exec in the build against the real depthai-core: only the USB view
// is emulated. This process holds the scenario's cameras on the emulated USB
// bus (their firmware answers on the testbed's worker thread, their
// re-enumerations run on the cameras' own thread) and runs the program as a
// child; umockdev's preload and $UMOCKDEV_DIR, inherited by the child, send
// its libusb to those cameras. The bus goes when the child has ended.
#include "Commands.hpp"
#include "ExitStatus.hpp"

#include "lirra/usbemu/EmulatedCameras.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace lirra::tool {
namespace {

volatile sig_atomic_t childPid = 0;

void forwardToChild(int signal) {
    if (childPid > 0) kill(childPid, signal);
}

}  // namespace

int runExecOnEmulatedCameras(const std::string& scenario, const std::vector<std::string>& command) {
    if (command.empty()) {
        std::fprintf(stderr, "lirra: exec needs a program to run: lirra exec [--scenario FILE] -- COMMAND ARGS...\n");
        return kExitUsage;
    }
    std::vector<lirra::usbemu::EmulatedCamera> cameras;
    try {
        // --scenario (main also exports it) or LIRRA_SIM_SCENARIO, as the
        // simulated build reads it.
        const char* fromEnvironment = std::getenv("LIRRA_SIM_SCENARIO");
        cameras = lirra::usbemu::readScenarioCameras(scenario.empty() && fromEnvironment != nullptr ? fromEnvironment
                                                                                                    : scenario);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lirra: %s\n", e.what());
        return kExitUsage;
    }
    std::unique_ptr<lirra::usbemu::EmulatedCameras> bus;
    try {
        bus = std::make_unique<lirra::usbemu::EmulatedCameras>(cameras);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lirra: cannot put the cameras on the emulated USB bus: %s\n", e.what());
        return kExitFailure;
    }

    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    // Ctrl-C reaches the child through the terminal; this process waits for
    // the child's own ending rather than dying first and taking the bus. A
    // termination sent to this process alone (timeout, a supervisor) is
    // passed on to the child.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction forward {};
    forward.sa_handler = forwardToChild;
    struct sigaction oldInt {};
    struct sigaction oldTerm {};
    struct sigaction oldHup {};
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGTERM, &forward, &oldTerm);
    sigaction(SIGHUP, &forward, &oldHup);
    const pid_t child = fork();
    if (child == 0) {
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGTERM, &oldTerm, nullptr);
        sigaction(SIGHUP, &oldHup, nullptr);
        execvp(argv[0], argv.data());
        const int error = errno;
        std::fprintf(stderr, "lirra: cannot run %s: %s\n", command[0].c_str(), std::strerror(error));
        _exit(error == ENOENT ? kExitCommandNotFound : kExitCommandNotRunnable);
    }
    childPid = child;
    if (child < 0) {
        std::fprintf(stderr, "lirra: cannot start %s: %s\n", command[0].c_str(), std::strerror(errno));
        return kExitFailure;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    childPid = 0;
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    bus.reset();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kExitFailure;
}

}  // namespace lirra::tool

// lirra exec: run a host program on the simulated camera bus.
//
// By the time this runs, main has arranged umockdev's preload library for
// this process (re-executing the tool when needed) and exported the scenario.
// Both stay in the environment across exec, so the program's own copy of the
// simulated bus shows its cameras to libusb as the tool's does: a plain host
// opens a camera in camera mode exactly as `lirra demo` does.
#include "Commands.hpp"
#include "ExitStatus.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace lirra::tool {

int runExec(const std::vector<std::string>& command) {
    if (command.empty()) {
        std::fprintf(stderr, "lirra: exec needs a program to run: lirra exec [--scenario FILE] -- COMMAND ARGS...\n");
        return kExitUsage;
    }
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout);
    execvp(argv[0], argv.data());
    const int error = errno;
    std::fprintf(stderr, "lirra: cannot run %s: %s\n", command[0].c_str(), std::strerror(error));
    return error == ENOENT ? kExitCommandNotFound : kExitCommandNotRunnable;
}

}  // namespace lirra::tool

// The launcher program as a separate process: from outside a host bundle, and
// from inside the built host bundle tree driven by the stand-in script
// (LIRRA_LAUNCHER_STANDIN_SCRIPT; the program ends once the script is done and
// everything is idle). Open requests come back on standard output, log entries
// on standard error.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "LirraConstants.hpp"
#include "TestSupport.hpp"

extern char** environ;

namespace lirra {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Runs `program` with the script (if any) and waits for it to end; a run that
// has not ended after a generous bound is killed and fails.
ProgramRun runProgram(const std::string& program, const std::optional<std::string>& script) {
    test::TemporaryDirectory scratch;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::string(*entry).rfind("LIRRA_LAUNCHER_STANDIN_SCRIPT=", 0) != 0) environment.emplace_back(*entry);
    if (script) {
        std::ofstream(scratch.path / "script") << *script;
        environment.push_back("LIRRA_LAUNCHER_STANDIN_SCRIPT=" + (scratch.path / "script").string());
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const std::string outPath = (scratch.path / "out").string();
    const std::string errPath = (scratch.path / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string programCopy = program;
    char* argv[] = {programCopy.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ProgramRun run;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << program << " did not end";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

const std::string notEmbedded =
    "error app.lirra.host.launcher:lifecycle "
    "Launcher must be embedded in its matching host app's Contents/Library/LoginItems directory.";

TEST(LauncherProgram, OutsideAHostBundleLogsOnceAndExitsZero) {
    const ProgramRun run = runProgram(LIRRA_TEST_LAUNCHER_OUTSIDE, std::string("device 7 ") + virtualCameraUID + "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(lines(run.err), std::vector<std::string>{notEmbedded});
    EXPECT_EQ(run.out, "");
}

// A host whose Info.plist holds a NUL inside its identifier: the program
// refuses it like any unusable bundle (one error line, status 0) instead of
// stopping on libplist's assertion.
TEST(LauncherProgram, HostPlistWithANulLogsOnceAndExitsZero) {
    test::TemporaryDirectory root;
    const fs::path launcherDir = root.path / "LirraHost.app/Contents/Library/LoginItems/OpenLirraLauncher.app";
    fs::create_directories(launcherDir / "Contents" / "MacOS");
    fs::create_directories(root.path / "LirraHost.app/Contents/MacOS");
    const std::string hostId = hostBundleIdentifier;
    test::writeInfoPlist(launcherDir / "Contents" / "Info.plist",
                         {{"CFBundleIdentifier", hostId + ".launcher"}, {"CFBundleExecutable", "OpenLirraLauncher"}});
    test::writeInfoPlistWithNul(root.path / "LirraHost.app/Contents/Info.plist", {{"CFBundleExecutable", "LirraHost"}},
                                "CFBundleIdentifier", hostId, 2);
    fs::copy_file(LIRRA_TEST_HOST_BUNDLE "/Contents/MacOS/LirraHost",
                  root.path / "LirraHost.app/Contents/MacOS/LirraHost");
    const fs::path program = launcherDir / "Contents" / "MacOS" / "OpenLirraLauncher";
    fs::copy_file(LIRRA_TEST_LAUNCHER_OUTSIDE, program);

    const ProgramRun run = runProgram(program.string(), std::string("device 7 ") + virtualCameraUID + "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(lines(run.err), std::vector<std::string>{notEmbedded});
    EXPECT_EQ(run.out, "");
}

struct ScriptCase {
    const char* name;
    const char* demands;  // the demand texts the stream takes, in order
    int opens;
};

void PrintTo(const ScriptCase& c, std::ostream* out) {
    *out << c.name;
}

class LauncherProgramInHost : public testing::TestWithParam<ScriptCase> {};

TEST_P(LauncherProgramInHost, OpensTheHostOncePerDemandSession) {
    std::string script = "device 5 0A3B6C2D-0000-4000-8000-000000000005\n";
    script += std::string("device 7 ") + virtualCameraUID + "\n";
    script += "stream 7 8 1 0\n";
    std::istringstream demands(GetParam().demands);
    for (std::string value; demands >> value;) script += "demand 8 " + value + "\n";

    const ProgramRun run = runProgram(LIRRA_TEST_LAUNCHER_IN_HOST, script);
    EXPECT_EQ(run.status, 0);
    const std::string open = "open " + fs::canonical(LIRRA_TEST_HOST_BUNDLE).string();
    EXPECT_EQ(lines(run.out), std::vector<std::string>(static_cast<std::size_t>(GetParam().opens), open));
    EXPECT_EQ(run.err.find("Launcher must be embedded"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("error "), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Scripts, LauncherProgramInHost,
                         testing::Values(ScriptCase{"DemandOne", "1", 1}, ScriptCase{"NoDemand", "0 0", 0},
                                         ScriptCase{"RepeatedDemand", "1 1 1", 1},
                                         ScriptCase{"TwoSessions", "1 0 1", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lirra

// lirra: the command-line face of libLirraBridge. Lists cameras, streams one
// with live boot log and telemetry, pushes controls and regions, and writes
// snapshots (PNG) and recordings (Y4M).
//
// Each subcommand is registered in main with the function that runs it (the
// table 'commands'); a new subcommand adds its options there and one entry.
#include "Commands.hpp"
#include "Console.hpp"
#include "ExitStatus.hpp"
#include "LirraBridge.h"
#include "ControlTable.hpp"
#include "Options.hpp"
#include "view/ViewCommand.hpp"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#ifdef LIRRA_TOOL_USB_VIEW
#include "lirra/usbemu/EmulatedUsbBus.hpp"
#endif

namespace {

using lirra::tool::StreamRequest;

std::string controlsFooter() {
    using lirra::tool::toolControls;
    std::string start;
    const lirra_controls starting = lirra::tool::startingControls();
    for (const auto& c : toolControls())
        if (const long long v = lirra::tool::controlValue(starting, c); v != 0)
            start += std::string(start.empty() ? "" : ", ") + c.name + " " + std::to_string(v);
    std::string text =
        "Controls for --set NAME=VALUE (repeatable; booleans take 0, 1, true or false; a value outside a control's "
        "range is refused). The tool starts from the all-automatic record: " +
        start +
        ", everything else 0. Region coordinates are fractions of the picture as shown, after --orientation; "
        "lirra turns them into sensor coordinates and sends them once the controls reached the camera.\n";
    for (const auto& c : toolControls()) {
        std::string name = c.name;
        name.resize(24, ' ');
        text += "  " + name + (c.kind == lirra::tool::ControlKind::Switch ? "bool  " : "int   ") +
                lirra::tool::controlHelp(c) + "\n";
    }
    return text;
}

// The capture options of every command that opens a camera (stream,
// snapshot, view): what lirra_open takes, the controls and the regions.
void addCaptureOptions(CLI::App* sub, lirra::tool::CaptureRequest& rq) {
    sub->add_option("--id", rq.id, "MX id of the camera (default: the first openable camera 'lirra list' shows)");
    sub->add_option("--fps", rq.fps, "frame rate, 1..42")->capture_default_str();
    sub->add_option("--isp-scale", rq.ispScale, "ISP scale N/D, e.g. 1/3 (default: full sensor resolution 3840x2160)");
    sub->add_option("--size", rq.size,
                    "frame size WxH, e.g. 1280x720: chooses the ISP scale that gives it (instead of --isp-scale)")
        ->type_name("WxH");
    sub->add_option("--orientation", rq.orientation, "normal, rotate-180, mirror or flip")
        ->check(CLI::IsMember(lirra::tool::orientationNames()))
        ->capture_default_str();
    sub->add_option("--tuning", rq.tuning, "camera tuning blob file");
    sub->add_option("--set", rq.sets, "set a control, NAME=VALUE (repeatable, names below)")
        ->allow_extra_args(false)
        ->type_name("NAME=VALUE");
    sub->add_option("--focus-region", rq.focusRegion,
                    "autofocus and metering on a region x,y,w,h (fractions 0..1 of the picture as shown, after "
                    "--orientation), then a focus sweep")
        ->type_name("X,Y,W,H");
    sub->add_option("--exposure-region", rq.exposureRegion,
                    "exposure metering on a region x,y,w,h (fractions of the picture as shown)")
        ->type_name("X,Y,W,H");
    sub->add_flag("--autofocus", rq.autofocus, "start one autofocus sweep");
    sub->footer(controlsFooter());
}

// The version line help2man and scripts read first, then what it was built on.
std::string versionText() {
    std::string text = "lirra " LIRRA_BRIDGE_VERSION_STRING "\nlibLirraBridge " LIRRA_BRIDGE_VERSION_STRING;
#ifdef LIRRA_TOOL_SIMULATED
    text += " on the simulated camera bus";
#endif
    return text;
}

// The first word that is not an option: the subcommand, when there is one.
[[maybe_unused]] std::string firstWord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") break;
        if (!word.empty() && word[0] != '-') return word;
    }
    return {};
}

// The first word that is not an option names the subcommand; an unknown one
// is a usage error that names it (the parser would only say "not expected").
bool unknownSubcommand(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") return false;
        if (!word.empty() && word[0] == '-') continue;
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
            if (sub->check_name(word)) return false;
#ifndef LIRRA_TOOL_USB_VIEW
        if (word == "exec") {
#ifdef LIRRA_TOOL_SIMULATED
            std::fprintf(stderr,
                         "lirra: exec is not in this build: it runs programs on the simulated camera bus's USB "
                         "view, which needs umockdev (Linux)\n");
#else
            std::fprintf(stderr,
                         "lirra: exec is not in this build: it runs programs on emulated USB cameras, which need "
                         "umockdev (Linux)\n");
#endif
            return true;
        }
#endif
        std::string names;
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
            names += (names.empty() ? "" : ", ") + sub->get_name();
        std::fprintf(stderr, "lirra: unknown subcommand '%s' (subcommands: %s; see lirra --help)\n", word.c_str(),
                     names.c_str());
        return true;
    }
    return false;
}

}  // namespace

// An exception that escapes the subcommands (out of memory, a parser fault)
// ends the tool with a line and a failure status, not std::terminate.
int main(int argc, char** argv) try {
    using lirra::tool::kExitOk;
    using lirra::tool::kExitUsage;
#ifdef LIRRA_TOOL_USB_VIEW
    // The simulated bus shows its cameras to libusb only under umockdev's
    // preload, which the stock-firmware check needs; this re-executes the
    // tool with it when it is missing (before any thread exists).
#ifdef LIRRA_TOOL_SIMULATED
    lirra::usbemu::ensurePreload(argc, argv);
#else
    // Against the real depthai-core only exec needs the preload (its
    // cameras live on the emulated bus); the other commands see real USB.
    if (firstWord(argc, argv) == "exec") lirra::usbemu::ensurePreload(argc, argv);
#endif
#endif

    CLI::App app{"lirra " LIRRA_BRIDGE_VERSION_STRING
                 " - list Lirra cameras, stream one, take snapshots and recordings",
                 "lirra"};
    app.require_subcommand(1);
    app.set_version_flag("--version", versionText(), "print the version and exit");
    app.set_help_all_flag("--help-all", "print the help of every subcommand");
    app.footer(
        "Exit status: 0 success, 1 a runtime failure (no camera, boot failed, camera lost, file not writable), "
        "2 a usage error, 130 stopped by Ctrl-C before the work was done"
#ifdef LIRRA_TOOL_USB_VIEW
        " (exec: the program's own status, 127 when it cannot be found)"
#endif
        "."
#ifdef LIRRA_TOOL_SIMULATED
        "\n\nThis build runs on the simulated camera bus: --scenario FILE (or the environment variable "
        "LIRRA_SIM_SCENARIO) selects the simulated cameras; without it one first-generation camera in camera "
        "mode is simulated."
#endif
    );

    // depthai-core logs to standard error (at "warn" unless DEPTHAI_LEVEL
    // says otherwise); a lookup that polls can print the same warning dozens
    // of times. Its lines stay out of the user's terminal unless asked for.
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose,
                 "show the camera library's own log lines (info level; DEPTHAI_LEVEL, when set, chooses the level)");

    std::string scenario;
    auto addScenario = [&scenario](CLI::App* sub) {
#ifdef LIRRA_TOOL_SIMULATED
        sub->add_option("--scenario", scenario,
                        "simulated bus: scenario JSON file with the simulated cameras (sets LIRRA_SIM_SCENARIO; "
                        "default: one first-generation camera in camera mode)")
            ->check(CLI::ExistingFile);
#else
        (void)sub;
        (void)scenario;
#endif
    };

    // Subcommand -> what runs it once the command line is parsed.
    lirra::tool::Console console(isatty(STDOUT_FILENO) == 1);
    std::vector<std::pair<CLI::App*, std::function<int()>>> commands;
    auto runStream = [&console](const StreamRequest& rq) { return lirra::tool::runStream(rq, console); };

    bool json = false;
    CLI::App* list =
        app.add_subcommand("list", "List attached cameras: MX id, name, state and whether lirra can open it");
    list->add_flag("--json", json,
                   "print a JSON array instead of the table (state: camera-mode, booted, bootloader, "
                   "flash-booted, unbooted or unknown; state_code: the library's LIRRA_DEVICE_* code)");
    addScenario(list);
    commands.emplace_back(list, [&] { return lirra::tool::runList(json); });

    StreamRequest streamRq;
    CLI::App* stream = app.add_subcommand(
        "stream",
        "Open a camera (booting it into RAM firmware when needed), show the boot log and live telemetry, "
        "then close it and print a summary");
    addCaptureOptions(stream, streamRq);
    stream->add_option("--seconds", streamRq.seconds, "stream this many seconds (default: until Ctrl-C)");
    stream->add_option("--snapshot", streamRq.snapshot, "write the last frame to this PNG file")->type_name("FILE.png");
    stream
        ->add_option("--record", streamRq.record,
                     "record the frames to this Y4M video file (1280x720 unless --size or --isp-scale is given: "
                     "raw 4K video is 370 MB/s)")
        ->type_name("FILE.y4m");
    stream->add_flag("--json", streamRq.json,
                     "one JSON object per line instead of text: boot-log lines, status lines, messages and the "
                     "summary (\"type\": boot, status, message, closed, snapshot, recorded)");
    addScenario(stream);
    commands.emplace_back(stream, [&] { return runStream(streamRq); });

    StreamRequest snapRq;
    snapRq.frames = 10;
    CLI::App* snapshot = app.add_subcommand(
        "snapshot", "Open a camera, let a few frames pass after the controls are sent, write one frame as PNG");
    snapshot->add_option("file", snapRq.snapshot, "PNG file to write")->required()->type_name("FILE.png");
    addCaptureOptions(snapshot, snapRq);
    snapshot->add_option("--frames", snapRq.frames, "frames to let pass before taking the picture")
        ->capture_default_str()
        ->check(CLI::Range(1LL, 100000LL));
    addScenario(snapshot);
    commands.emplace_back(snapshot, [&] { return runStream(snapRq); });

    // The product's main job in one command: boot the camera with the log
    // shown, stream with live telemetry, change a few controls midway so the
    // telemetry visibly follows them, and leave a snapshot.
    StreamRequest demoRq;
    demoRq.seconds = 8;
    demoRq.ispScale = "1/3";
    demoRq.snapshot = "demo.png";
    demoRq.laterSets = {"auto_exposure=0", "exposure_us=10000", "iso=800", "brightness=4"};
    CLI::App* demo = app.add_subcommand(
        "demo",
        "Boot the first openable camera (on the simulated bus: a first-generation camera in camera mode), stream "
        "1280x720 with live telemetry, switch to manual exposure 10000 us, ISO 800 and brightness +4 after 3/8 of the "
        "time, "
        "and write the last frame to a PNG");
    demo->add_option("--seconds", demoRq.seconds, "how long to stream")->capture_default_str();
    demo->add_option("--snapshot", demoRq.snapshot, "PNG file to write")->capture_default_str()->type_name("FILE.png");
    addScenario(demo);
    commands.emplace_back(demo, [&] {
        demoRq.laterAfter = demoRq.seconds * 3.0 / 8.0;
        return runStream(demoRq);
    });

    lirra::tool::CaptureRequest viewRq;
    lirra::tool::ViewOptions viewOptions;
    CLI::App* view = app.add_subcommand(
        "view", "Open a camera and show it live in a browser: picture, boot log, telemetry and every control");
    addCaptureOptions(view, viewRq);
    view->add_option("--port", viewOptions.port, "port of the local web page (0: any free port)")
        ->capture_default_str();
    view->add_option("--listen", viewOptions.listen,
                     "address to listen on (anything but loopback lets other machines reach the viewer)")
        ->capture_default_str();
    addScenario(view);
    commands.emplace_back(view, [&] { return lirra::tool::runView(viewRq, viewOptions, console); });

#ifdef LIRRA_TOOL_USB_VIEW
    std::vector<std::string> execCommand;
#ifdef LIRRA_TOOL_SIMULATED
    CLI::App* exec = app.add_subcommand(
        "exec",
        "Run a program on the simulated camera bus, with the bus's USB view arranged as for lirra itself: "
        "lirra exec [--scenario FILE] -- COMMAND ARGS... (a host linked with libLirraBridge then opens the "
        "simulated camera-mode camera as lirra demo does). Ends with the program's exit status.");
    addScenario(exec);
#else
    CLI::App* exec = app.add_subcommand(
        "exec",
        "Run a program with emulated USB cameras: lirra exec [--scenario FILE] -- COMMAND ARGS... (the real "
        "XLink of the program finds the scenario's cameras on the emulated USB bus; they answer up to the "
        "firmware upload). Ends with the program's exit status.");
    exec->add_option("--scenario", scenario,
                     "scenario JSON file with the cameras (docs/scenarios.md; default: one camera in camera mode)")
        ->check(CLI::ExistingFile);
#endif
    exec->add_option("command", execCommand, "the program and its arguments, after --")
        ->required()
        ->type_name("COMMAND ARGS...");
#ifdef LIRRA_TOOL_SIMULATED
    commands.emplace_back(exec, [&] { return lirra::tool::runExec(execCommand); });
#else
    commands.emplace_back(exec, [&] { return lirra::tool::runExecOnEmulatedCameras(scenario, execCommand); });
#endif
#endif

    if (unknownSubcommand(app, argc, argv)) return kExitUsage;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end here with status 0; every error the parser
        // finds is a usage error.
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }

    // depthai-core reads DEPTHAI_LEVEL when it is first used, which is
    // after this point. A level the user set is theirs; exec passes the
    // environment on untouched to the program it runs.
    const bool execParsed = std::any_of(commands.begin(), commands.end(), [](const auto& entry) {
        return std::string(entry.first->get_name()) == "exec" && entry.first->parsed();
    });
    if (!execParsed && std::getenv("DEPTHAI_LEVEL") == nullptr) setenv("DEPTHAI_LEVEL", verbose ? "info" : "off", 1);

    if (!scenario.empty()) {
        // Read by the simulated bus the first time the library touches it,
        // which is after this point (for exec: in the program it runs).
        setenv("LIRRA_SIM_SCENARIO", scenario.c_str(), 1);
    }

    for (auto& [sub, run] : commands)
        if (sub->parsed()) return run();
    return kExitUsage;
} catch (const std::exception& e) {
    std::fprintf(stderr, "lirra: %s\n", e.what());
    return lirra::tool::kExitFailure;
}

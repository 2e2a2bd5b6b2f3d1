// lirra: the command-line face of libLirraBridge. Lists cameras, streams one
// with live boot log and telemetry, pushes controls and regions, and writes
// snapshots (PNG) and recordings (Y4M).
#include "Commands.hpp"
#include "Console.hpp"
#include "Options.hpp"
#include "view/ViewCommand.hpp"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cstdlib>
#include <string>

#ifdef LIRRA_TOOL_SIMULATED
#include "lirra/usbemu/EmulatedUsbBus.hpp"
#endif

namespace {

using lirra::tool::StreamRequest;

std::string controlsFooter() {
    std::string text =
        "Controls for --set NAME=VALUE (repeatable; booleans take 0, 1, true or false; values outside a range are "
        "clamped by the camera). The tool starts from auto exposure, af_mode 3, awb_mode 1, everything else 0:\n";
    for (const auto& f : lirra::tool::controlFields()) {
        std::string name = f.name;
        name.resize(24, ' ');
        text += "  " + name + (f.kind == lirra::tool::FieldKind::Bool ? "bool  " : "int   ") + f.help + "\n";
    }
    return text;
}

// Options shared by 'stream' and 'snapshot': what lirra_open takes, the
// controls and the regions.
void addCaptureOptions(CLI::App* sub, StreamRequest& rq) {
    sub->add_option("--id", rq.id, "MX id of the camera (default: the first openable camera 'lirra list' shows)");
    sub->add_option("--fps", rq.fps, "frame rate, 1..42")->capture_default_str();
    sub->add_option("--isp-scale", rq.ispScale, "ISP scale N/D, e.g. 1/3 (default: full sensor resolution)");
    sub->add_option("--orientation", rq.orientation, "normal, rotate-180, mirror or flip")
        ->check(CLI::IsMember(lirra::tool::orientationNames()))
        ->capture_default_str();
    sub->add_option("--tuning", rq.tuning, "camera tuning blob file");
    sub->add_option("--set", rq.sets, "set a control, NAME=VALUE (repeatable, names below)")
        ->allow_extra_args(false)
        ->type_name("NAME=VALUE");
    sub->add_option("--focus-region", rq.focusRegion,
                    "autofocus and metering on a region x,y,w,h (fractions of the frame), then a focus sweep")
        ->type_name("X,Y,W,H");
    sub->add_option("--exposure-region", rq.exposureRegion, "exposure metering on a region x,y,w,h")
        ->type_name("X,Y,W,H");
    sub->add_flag("--autofocus", rq.autofocus, "start one autofocus sweep");
    sub->footer(controlsFooter());
}

}  // namespace

int main(int argc, char** argv) {
#ifdef LIRRA_TOOL_SIMULATED
    // The simulated bus shows its cameras to libusb only under umockdev's
    // preload, which the stock-firmware check needs; this re-executes the
    // tool with it when it is missing (before any thread exists).
    lirra::usbemu::ensurePreload(argc, argv);
#endif

    CLI::App app{"lirra - list Lirra cameras, stream one, take snapshots and recordings", "lirra"};
    app.require_subcommand(1);
#ifdef LIRRA_TOOL_SIMULATED
    app.footer(
        "This build runs on the simulated camera bus: --scenario FILE (or the environment variable "
        "LIRRA_SIM_SCENARIO) selects the simulated cameras; without it one first-generation camera in camera "
        "mode is simulated.");
#endif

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

    bool json = false;
    CLI::App* list = app.add_subcommand("list", "List attached cameras: MX id, name, state and whether lirra can open it");
    list->add_flag("--json", json, "print a JSON array instead of the table");
    addScenario(list);

    StreamRequest streamRq;
    CLI::App* stream = app.add_subcommand(
        "stream",
        "Open a camera (booting it into RAM firmware when needed), show the boot log and live telemetry, "
        "then close it and print a summary");
    addCaptureOptions(stream, streamRq);
    stream->add_option("--seconds", streamRq.seconds, "stream this many seconds (default: until Ctrl-C)");
    stream->add_option("--snapshot", streamRq.snapshot, "write the last frame to this PNG file")
        ->type_name("FILE.png");
    stream->add_option("--record", streamRq.record, "record the frames to this Y4M video file")
        ->type_name("FILE.y4m");
    addScenario(stream);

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
        "1280x720 with live telemetry, switch to manual exposure 10000 us, ISO 800 and brightness +4 after 3/8 of the time, "
        "and write the last frame to a PNG");
    demo->add_option("--seconds", demoRq.seconds, "how long to stream")->capture_default_str();
    demo->add_option("--snapshot", demoRq.snapshot, "PNG file to write")->capture_default_str()->type_name("FILE.png");
    addScenario(demo);

    StreamRequest viewRq;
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

    CLI11_PARSE(app, argc, argv);

    if (!scenario.empty()) {
        // Read by the simulated bus the first time the library touches it,
        // which is after this point.
        setenv("LIRRA_SIM_SCENARIO", scenario.c_str(), 1);
    }

    if (*list) return lirra::tool::runList(json);
    if (*view) {
        lirra::tool::Console viewConsole(isatty(STDOUT_FILENO) == 1);
        return lirra::tool::runView(viewRq, viewOptions, viewConsole);
    }

    lirra::tool::installStopHandlers();
    lirra::tool::Console console(isatty(STDOUT_FILENO) == 1);
    if (*stream) return lirra::tool::runStream(streamRq, console);
    demoRq.laterAfter = demoRq.seconds * 3.0 / 8.0;
    if (*demo) return lirra::tool::runStream(demoRq, console);
    return lirra::tool::runStream(snapRq, console);
}

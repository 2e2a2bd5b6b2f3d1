#include "CommandSupport.hpp"

#include "Commands.hpp"
#include "Console.hpp"
#include "ExitStatus.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace lirra::tool {
namespace {

// Lock-free atomics: safe to touch from a signal handler.
std::atomic<int> gStopRequests{0};
std::atomic<bool> gBooting{false};

extern "C" void onStopSignal(int) {
    if (gStopRequests.fetch_add(1) >= 1) {
        // A second request while the first is still being honoured (the boot
        // cannot be cut short, a close may hang on a dying camera): give up
        // at once.
        _exit(kExitInterrupted);
    }
    if (gBooting.load()) {
        static const char note[] = "\nstopping once the boot is over (Ctrl-C again to abort)\n";
        ssize_t ignored = write(STDERR_FILENO, note, sizeof note - 1);
        (void)ignored;
    }
}

// Standard output went away (e.g. piped into a program that quit): stop as
// for Ctrl-C so the camera is still closed properly. Parts of the process
// may set SIGPIPE to be ignored; the console then notices the failed write.
extern "C" void onBrokenPipe(int) {
    int none = 0;
    gStopRequests.compare_exchange_strong(none, 1);
}

}  // namespace

void installStopHandlers(BrokenPipe brokenPipe) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // The terminal closed: its default would end the process with the
    // camera still open.
    sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = brokenPipe == BrokenPipe::Stops ? onBrokenPipe : SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
}

bool stopRequested() {
    return gStopRequests.load() > 0;
}

void setBooting(bool booting) {
    gBooting.store(booting);
}

std::string lastError() {
    const char* text = lirra_last_error();
    return text != nullptr ? text : "";
}

void reportFailure(Console* console, const std::string& what, const std::string& why) {
    if (console != nullptr) console->endStatus();
    if (why.empty())
        std::fprintf(stderr, "lirra: %s\n", what.c_str());
    else
        std::fprintf(stderr, "lirra: %s: %s\n", what.c_str(), why.c_str());
    std::fflush(stderr);
}

std::string cameraLostText(const std::string& line) {
    const auto stamp = line.find("] ");
    if (stamp == std::string::npos || line.compare(stamp + 2, 13, "camera lost: ") != 0) return "";
    return line.substr(stamp + 2);
}

bool saysMjpegTransport(const std::string& line) {
    return line.find("] USB link: ") != std::string::npos && line.find("transport: MJPEG") != std::string::npos;
}

std::string chosenCameraId(const std::string& line) {
    static const std::string kPrefix = "camera ";
    static const std::string kSuffix = " chosen: the first listed that can be opened";
    const auto stamp = line.find("] ");
    if (stamp == std::string::npos) return "";
    const std::string text = line.substr(stamp + 2);
    if (text.size() <= kPrefix.size() + kSuffix.size() || text.compare(0, kPrefix.size(), kPrefix) != 0 ||
        text.compare(text.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        return "";
    return text.substr(kPrefix.size(), text.size() - kPrefix.size() - kSuffix.size());
}

std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string usbSpeedWords(int code) {
    switch (code) {
    case LIRRA_USB_SPEED_LOW: return "USB low speed";
    case LIRRA_USB_SPEED_FULL: return "USB full speed";
    case LIRRA_USB_SPEED_HIGH: return "USB high speed";
    case LIRRA_USB_SPEED_SUPER: return "USB SuperSpeed";
    case LIRRA_USB_SPEED_SUPER_PLUS: return "USB SuperSpeed+";
    default: return "USB speed unknown";
    }
}

std::optional<std::vector<lirra_device_entry>> listCameras() {
    std::string failure;
    auto cameras = listedCameras(failure);
    if (!cameras) reportFailure(nullptr, "cannot list cameras", failure);
    return cameras;
}

}  // namespace lirra::tool

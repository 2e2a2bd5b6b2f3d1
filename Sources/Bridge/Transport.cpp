// The link's transport (see Transport.hpp).
#include "Transport.hpp"

#include "PipelineDefinition.hpp"
#include "BridgeState.hpp"
#include "Session.hpp"

#include <depthai/depthai.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lirra {

namespace {

constexpr std::int32_t kSuperSpeed = 4;  // dai::UsbSpeed::SUPER
constexpr std::int32_t kUnknownSpeed = 0;
constexpr std::int32_t kHighSpeed = 3;  // dai::UsbSpeed::HIGH
constexpr double kHighSpeedBudget = 35e6;
// 19 packets of 64 bytes per millisecond come to 1,216,000 bytes per second, so this budget stays
// somewhat below the ceiling.
constexpr double kFullSpeedBudget = 1e6;  // 12 Mbit/s: 19 packets of 64 bytes per millisecond at best

// LIRRA_TRANSPORT; read at load, replaced only by tests.
std::atomic<int> gTransportSetting{static_cast<int>(TransportSetting::Auto)};

// Its constructor runs during static initialisation. The atomic is defined above it in the same
// file, so the stored value is not overwritten by the atomic's own initialiser.
struct TransportSettingAtLoad {
    TransportSettingAtLoad() {
        gTransportSetting.store(static_cast<int>(parseTransportSetting(std::getenv("LIRRA_TRANSPORT"))));
    }
};
const TransportSettingAtLoad gTransportSettingAtLoad;

std::string megabytes(double bytesPerSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
    return text;
}

}  // namespace

TransportSetting transportSetting() {
    return static_cast<TransportSetting>(gTransportSetting.load());
}

// The match is exact and case-sensitive: "RAW" gives Auto, as does null, which getenv returns for
// an unset variable.
TransportSetting parseTransportSetting(const char* text) {
    return text != nullptr && std::strcmp(text, "raw") == 0 ? TransportSetting::Raw : TransportSetting::Auto;
}

void setTransportSettingForTesting(TransportSetting setting) {
    gTransportSetting.store(static_cast<int>(setting));
}

// Zero means "no limit to apply", not "no capacity"; chooseTransport tests for it before comparing
// rates.
double linkBudgetBytesPerSecond(std::int32_t usbSpeed) {
    if (usbSpeed >= kSuperSpeed || usbSpeed == kUnknownSpeed) return 0;
    return usbSpeed == kHighSpeed ? kHighSpeedBudget : kFullSpeedBudget;
}

// NV12 takes 1.5 bytes per pixel. Converting before multiplying keeps the product out of 32-bit
// integer arithmetic.
double nv12BytesPerSecond(std::int32_t width, std::int32_t height, double fps) {
    return static_cast<double>(width) * static_cast<double>(height) * 1.5 * fps;
}

TransportChoice chooseTransport(std::int32_t usbSpeed, std::int32_t width, std::int32_t height, double fps,
                                TransportSetting setting) {
    TransportChoice choice;
    const double budget = linkBudgetBytesPerSecond(usbSpeed);
    const double needed = nv12BytesPerSecond(width, height, fps);
    // At high speed, 1280x720 at 25 fps needs 34.56 MB/s and stays raw; 1920x1080 at 30 fps needs
    // 93.3 MB/s and goes on. An exact fit stays raw.
    if (budget <= 0 || needed <= budget) return choice;
    char format[64];
    std::snprintf(format, sizeof format, "%dx%d NV12 at %.0f fps", width, height, fps);
    const std::string why = std::string("USB link: ") + usbSpeedText(usbSpeed) + " carries about " + megabytes(budget) +
                            ", " + format + " needs " + megabytes(needed);
    if (setting == TransportSetting::Raw) {
        char rate[32];
        // needed exceeds a positive budget here, so the division is sound: 30 fps * 35 / 93.312
        // prints as "11".
        std::snprintf(rate, sizeof rate, "%.0f", fps * budget / needed);
        choice.logLine = why + " \xC2\xB7 transport: raw NV12 (LIRRA_TRANSPORT=raw), about " + rate + " fps";
        return choice;
    }
    choice.transport = Transport::Mjpeg;
    // This literal repeats the text of kMjpegTransportText, so the two must change together.
    choice.logLine = why + " \xC2\xB7 transport: MJPEG from the camera, decoded to NV12 on the host";
    return choice;
}

Transport startPipelineOverLink(dai::Device& device, const BuiltPipeline& raw, const lirra_open_options& options) {
    const auto speed = static_cast<std::int32_t>(device.getUsbSpeed());
    // The rate comes from pipelineFrameRate, so the choice rests on the rate the graph uses, not
    // the one asked for.
    const TransportChoice choice = chooseTransport(speed, raw.camera->getVideoWidth(), raw.camera->getVideoHeight(),
                                                   pipelineFrameRate(options.fps), transportSetting());
    // Logged before the start, so the reason is on record even if starting throws.
    if (!choice.logLine.empty()) bootLog(choice.logLine);
    bool started = false;
    if (choice.transport == Transport::Mjpeg) {
        const BuiltPipeline encoded = buildMjpegPipeline(options);
        started = device.startPipeline(encoded.pipeline);
    } else {
        started = device.startPipeline(raw.pipeline);
    }
    if (!started) throw std::runtime_error("Couldn't start the pipeline");
    return choice.transport;
}

}  // namespace lirra

// Fuzz target: the control worker's message building. Input: the pending
// and the applied lirra_controls records as raw bytes (a C host may leave
// any byte in a bool field) and a first-pass flag. Every command of the
// message must carry values within the clamping rules of the controls
// table, a value sent must be the pending record's clamped value, and an
// unchanged record sends nothing after the first pass.
#include "ControlSettings.hpp"
#include "ControlWorker.hpp"

#include <depthai/depthai.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::int32_t sentValue(const char* name, const lirra_controls& c) {
    return lirra::sentControlValue(*lirra::findControlField(name), c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lirra_controls pending;
    lirra_controls applied;
    if (size < 2 * sizeof pending + 1) return 0;
    std::memcpy(&pending, data, sizeof pending);
    std::memcpy(&applied, data + sizeof pending, sizeof applied);
    const bool first = (data[2 * sizeof pending] & 1) != 0;

    dai::CameraControl message;
    const bool marked = lirra::addChangedControls(message, pending, applied, first);
    const auto raw = std::dynamic_pointer_cast<dai::RawCameraControl>(message.getRaw());
    check(raw != nullptr);
    const auto& calls = raw->setterCalls;
    check(marked == !calls.empty());
    if (first) check(marked);
    if (!first && std::memcmp(&pending, &applied, sizeof pending) == 0) check(!marked);

    // Single-value setters: the argument is the field's sent value, which
    // lies in the field's range.
    static const std::map<std::string, const char*> single = {
        {"setAutoExposureCompensation", "exposure_compensation"},
        {"setManualFocus", "lens_position"},
        {"setAutoFocusMode", "af_mode"},
        {"setAutoWhiteBalanceMode", "awb_mode"},
        {"setManualWhiteBalance", "white_balance_k"},
        {"setAntiBandingMode", "anti_banding"},
        {"setSharpness", "sharpness"},
        {"setLumaDenoise", "luma_denoise"},
        {"setChromaDenoise", "chroma_denoise"},
        {"setBrightness", "brightness"},
        {"setContrast", "contrast"},
        {"setSaturation", "saturation"},
    };
    for (const auto& [setter, args] : calls) {
        if (auto it = single.find(setter); it != single.end()) {
            const lirra::ControlField& field = *lirra::findControlField(it->second);
            check(args.size() == 1);
            check(args[0] == sentValue(it->second, pending));
            if (field.rule == lirra::SendRule::Clamp) check(args[0] >= field.lo && args[0] <= field.hi);
            if (field.rule == lirra::SendRule::CodeOrZero)
                check(args[0] == 0 || (args[0] >= field.lo && args[0] <= field.hi));
        } else if (setter == "setManualExposure") {
            check(args.size() == 2);
            check(args[0] >= 1 && args[0] <= 33000 && args[1] >= 100 && args[1] <= 1600);
            check(args[0] == sentValue("exposure_us", pending) && args[1] == sentValue("iso", pending));
        } else if (setter == "setAutoFocusLensRange") {
            check(args.size() == 2);
            check(args[0] >= 0 && args[0] <= args[1] && args[1] <= 255);
        } else if (setter == "setAutoExposureLock" || setter == "setAutoWhiteBalanceLock") {
            check(args.size() == 1 && (args[0] == 0 || args[0] == 1));
        } else {
            check(setter == "setAutoExposureEnable");
        }
    }
    return 0;
}

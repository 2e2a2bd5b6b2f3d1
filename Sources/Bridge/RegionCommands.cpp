// lirra_trigger_autofocus and the three region commands.
#include "RegionCommands.hpp"

#include "BridgeState.hpp"
#include "ControlSettings.hpp"
#include "ControlWorker.hpp"
#include "Session.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

namespace lirra {

namespace {

// float -> int32 truncating toward zero; NaN gives 0, out-of-range values
// saturate instead of being undefined.
std::int32_t truncateSaturating(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

std::int32_t extent(float fraction, std::int32_t size, std::int32_t start) {
    const std::int32_t pixels = truncateSaturating(fraction * static_cast<float>(size));
    return pixels >= 1 ? std::min(pixels, size - start) : 1;
}

enum class FocusRegion { WithExposure, FocusOnly };

void sendFocusRegion(LirraDeviceHandle* handle, float x, float y, float w, float h, FocusRegion kind) {
    if (handle == nullptr || !handle->controlQueue || handle->sensorWidth == 0 || handle->sensorHeight == 0) return;
    const PixelRect r = regionRectangle(x, y, w, h, handle->sensorWidth, handle->sensorHeight);
    try {
        dai::CameraControl message;
        {
            // Lock held only to read the stored lens range, never while sending.
            std::lock_guard<std::mutex> lock(handle->controlsMutex);
            message.setAutoFocusMode(dai::CameraControl::AutoFocusMode::AUTO);
            if (controlFlag(handle->pendingControls.af_lens_range)) {
                const auto [lo, hi] = autofocusLensRange(handle->pendingControls);
                message.setAutoFocusLensRange(lo, hi);
            }
        }
        message.setAutoFocusRegion(r.x, r.y, r.width, r.height);
        if (kind == FocusRegion::WithExposure) message.setAutoExposureRegion(r.x, r.y, r.width, r.height);
        message.setAutoFocusTrigger();
        if (!sendBounded(handle, message, kCallerSendBudget)) {
            setError(kControlNotTaken);
            return;
        }
        // Written into both records so the control worker sees this focus
        // mode as already applied and does not undo it. A worker pass that
        // copied the records before this point stores its older snapshot as
        // applied afterwards; marking the records changed sends it round once
        // more, so it compares again and puts right whatever the two
        // messages left on the camera. Before the host ever set controls
        // there is nothing of the worker's to reconcile.
        {
            std::lock_guard<std::mutex> lock(handle->controlsMutex);
            handle->pendingControls.manual_focus = false;
            handle->pendingControls.af_mode = 1;
            handle->appliedControls.manual_focus = false;
            handle->appliedControls.af_mode = 1;
            if (!handle->controlsSubmitted) return;
            handle->controlsChanged = true;
        }
        handle->controlsWake.notify_one();
    } catch (const std::exception& e) {
        setError(e.what());
    } catch (...) {
        setError("focus region command failed");
    }
}

}  // namespace

PixelRect regionRectangle(float x, float y, float w, float h, std::int32_t sensorWidth, std::int32_t sensorHeight) {
    const std::int32_t left = std::clamp(truncateSaturating(x * static_cast<float>(sensorWidth)), 0, sensorWidth - 1);
    const std::int32_t top = std::clamp(truncateSaturating(y * static_cast<float>(sensorHeight)), 0, sensorHeight - 1);
    return PixelRect{static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(top),
                     static_cast<std::uint16_t>(extent(w, sensorWidth, left)),
                     static_cast<std::uint16_t>(extent(h, sensorHeight, top))};
}

}  // namespace lirra

extern "C" {

LIRRA_API void lirra_trigger_autofocus(LirraDeviceHandle* handle) {
    if (handle == nullptr || !handle->controlQueue) return;
    try {
        dai::CameraControl message;
        message.setAutoFocusTrigger();
        if (!lirra::sendBounded(handle, message, lirra::kCallerSendBudget)) lirra::setError(lirra::kControlNotTaken);
    } catch (const std::exception& e) {
        lirra::setError(e.what());
    } catch (...) {
        lirra::setError("autofocus trigger failed");
    }
}

LIRRA_API void lirra_set_focus_region(LirraDeviceHandle* handle, float x, float y, float w, float h) {
    lirra::sendFocusRegion(handle, x, y, w, h, lirra::FocusRegion::WithExposure);
}

LIRRA_API void lirra_set_af_region(LirraDeviceHandle* handle, float x, float y, float w, float h) {
    lirra::sendFocusRegion(handle, x, y, w, h, lirra::FocusRegion::FocusOnly);
}

LIRRA_API void lirra_set_exposure_region(LirraDeviceHandle* handle, float x, float y, float w, float h) {
    if (handle == nullptr || !handle->controlQueue || handle->sensorWidth == 0 || handle->sensorHeight == 0) return;
    try {
        dai::CameraControl message;
        const lirra::PixelRect r = lirra::regionRectangle(x, y, w, h, handle->sensorWidth, handle->sensorHeight);
        message.setAutoExposureRegion(r.x, r.y, r.width, r.height);
        if (!lirra::sendBounded(handle, message, lirra::kCallerSendBudget)) lirra::setError(lirra::kControlNotTaken);
    } catch (const std::exception& e) {
        lirra::setError(e.what());
    } catch (...) {
        lirra::setError("exposure region command failed");
    }
}

}  // extern "C"

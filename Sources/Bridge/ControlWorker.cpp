// lirra_set_controls and the control worker thread.
#include "ControlWorker.hpp"

#include "BridgeState.hpp"
#include "ControlSettings.hpp"
#include "Session.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

namespace lirra {

namespace {

using Ctrl = dai::CameraControl;

// The shortest time between two control messages of the worker.
constexpr std::chrono::milliseconds kControlPacing{33};
// How long one wait for room in the "control" queue lasts before the
// sender looks at `running` again.
constexpr std::chrono::milliseconds kSendSlice{20};
// The worker's messages wait as long as the session lasts: a year stands
// for that (the deadline must still fit the clock).
constexpr std::chrono::milliseconds kWorkerSendBudget = std::chrono::hours(24 * 365);

const ControlField& field(const char* name) {
    return *findControlField(name);
}

// The fields the branching groups name, looked up in the table once rather
// than on every pass of the worker.
struct NamedFields {
    const ControlField& exposureUs = field("exposure_us");
    const ControlField& iso = field("iso");
    const ControlField& exposureCompensation = field("exposure_compensation");
    const ControlField& aeLock = field("ae_lock");
    const ControlField& afMode = field("af_mode");
    const ControlField& lensPosition = field("lens_position");
    const ControlField& afLensRange = field("af_lens_range");
    const ControlField& afLensMin = field("af_lens_min");
    const ControlField& afLensMax = field("af_lens_max");
    const ControlField& awbMode = field("awb_mode");
    const ControlField& whiteBalanceK = field("white_balance_k");
    const ControlField& awbLock = field("awb_lock");
};
const NamedFields& named() {
    static const NamedFields fields;
    return fields;
}

std::int32_t sent(const ControlField& f, const lirra_controls& c) {
    return sentControlValue(f, c);
}

bool differs(const ControlField& f, const lirra_controls& a, const lirra_controls& b) {
    return rawControlValue(f, a) != rawControlValue(f, b);
}

// Whether a group must be sent again: its selector differs, or a field of
// the branch the pending selector chooses differs (compared raw, so 7 -> 9
// counts although both are sent as the same clamped value).
bool groupChanged(ControlGroup group, const lirra_controls& pending, const lirra_controls& applied) {
    const ControlField* selector = nullptr;
    for (const ControlField& f : kControlFields)
        if (f.group == group && f.role == ControlRole::Selector) selector = &f;
    const bool on = selector != nullptr && rawControlValue(*selector, pending) != 0;
    for (const ControlField& f : kControlFields) {
        if (f.group != group) continue;
        const bool compared = f.role == ControlRole::Selector || f.role == ControlRole::Always ||
                              (f.role == ControlRole::WhenSelectorOn && on) ||
                              (f.role == ControlRole::WhenSelectorOff && !on);
        if (compared && differs(f, pending, applied)) return true;
    }
    return false;
}

void addSingleFieldGroup(Ctrl& m, ControlGroup group, std::int32_t v) {
    switch (group) {
    case ControlGroup::AntiBanding: m.setAntiBandingMode(static_cast<Ctrl::AntiBandingMode>(v)); break;
    case ControlGroup::Sharpness: m.setSharpness(v); break;
    case ControlGroup::LumaDenoise: m.setLumaDenoise(v); break;
    case ControlGroup::ChromaDenoise: m.setChromaDenoise(v); break;
    case ControlGroup::Brightness: m.setBrightness(v); break;
    case ControlGroup::Contrast: m.setContrast(v); break;
    case ControlGroup::Saturation: m.setSaturation(v); break;
    default: break;
    }
}

bool addFocus(Ctrl& m, const lirra_controls& P, const lirra_controls& A, bool first) {
    if (controlFlag(P.manual_focus)) {
        if (!(first || !controlFlag(A.manual_focus) || differs(named().lensPosition, P, A))) return false;
        m.setManualFocus(static_cast<std::uint8_t>(sent(named().lensPosition, P)));
        return true;
    }
    const bool rangeOn = controlFlag(P.af_lens_range);
    const auto [lo, hi] = autofocusLensRange(P);
    if (first || controlFlag(A.manual_focus) || differs(named().afMode, P, A)) {
        m.setAutoFocusMode(static_cast<Ctrl::AutoFocusMode>(sent(named().afMode, P)));
        if (rangeOn) m.setAutoFocusLensRange(lo, hi);
        return true;
    }
    if (differs(named().afLensRange, P, A)) {
        // Turning the range off restores the full travel.
        if (rangeOn)
            m.setAutoFocusLensRange(lo, hi);
        else
            m.setAutoFocusLensRange(0, 255);
        return true;
    }
    if (rangeOn && (differs(named().afLensMin, P, A) || differs(named().afLensMax, P, A))) {
        m.setAutoFocusLensRange(lo, hi);
        return true;
    }
    return false;
}

}  // namespace

std::pair<int, int> autofocusLensRange(const lirra_controls& c) {
    const int a = sent(named().afLensMin, c);
    const int b = sent(named().afLensMax, c);
    return {std::min(a, b), std::max(a, b)};
}

bool addChangedControls(Ctrl& m, const lirra_controls& P, const lirra_controls& A, bool first) {
    bool mark = false;

    if (first || groupChanged(ControlGroup::Exposure, P, A)) {
        if (controlFlag(P.auto_exposure)) {
            if (first || !controlFlag(A.auto_exposure)) m.setAutoExposureEnable();
            m.setAutoExposureCompensation(sent(named().exposureCompensation, P));
            m.setAutoExposureLock(sent(named().aeLock, P) != 0);
        } else {
            m.setManualExposure(static_cast<std::uint32_t>(sent(named().exposureUs, P)),
                                static_cast<std::uint32_t>(sent(named().iso, P)));
        }
        mark = true;
    }

    mark = addFocus(m, P, A, first) || mark;

    if (first || groupChanged(ControlGroup::WhiteBalance, P, A)) {
        if (controlFlag(P.manual_white_balance)) {
            m.setManualWhiteBalance(sent(named().whiteBalanceK, P));
        } else {
            m.setAutoWhiteBalanceMode(static_cast<Ctrl::AutoWhiteBalanceMode>(sent(named().awbMode, P)));
            m.setAutoWhiteBalanceLock(sent(named().awbLock, P) != 0);
        }
        mark = true;
    }

    // Anti-banding through saturation: one field each, in table order.
    for (const ControlField& f : kControlFields) {
        if (f.role != ControlRole::Always) continue;
        if (first || differs(f, P, A)) {
            addSingleFieldGroup(m, f.group, sentControlValue(f, P));
            mark = true;
        }
    }
    return mark;
}

bool sendBounded(LirraDeviceHandle* handle, const dai::CameraControl& message, std::chrono::milliseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (handle->running.load(std::memory_order_acquire)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (handle->controlQueue->send(message, std::min(left, kSendSlice))) return true;
    }
    return false;
}

void runControlWorker(LirraDeviceHandle* handle) {
    using Clock = std::chrono::steady_clock;
    // When the last message went out; a quiet session may send at once.
    Clock::time_point lastSend = Clock::now() - kControlPacing;
    const auto stopping = [handle] { return !handle->running.load(std::memory_order_acquire); };

    std::unique_lock<std::mutex> lock(handle->controlsMutex);
    while (true) {
        // Sleeps until lirra_set_controls stores a record or lirra_close
        // clears `running`: an idle session's worker never wakes.
        handle->controlsWake.wait(lock, [&] { return stopping() || handle->controlsChanged; });
        if (stopping()) return;
        // At most one message per pacing interval: records that come in
        // meanwhile are folded into the next pass.
        if (handle->controlsWake.wait_until(lock, lastSend + kControlPacing, stopping)) return;

        // Copy under the lock, build and send without it.
        handle->controlsChanged = false;
        const bool applied = handle->controlsApplied;
        const lirra_controls pending = handle->pendingControls;
        const lirra_controls last = handle->appliedControls;
        lock.unlock();

        dai::CameraControl message;
        if (addChangedControls(message, pending, last, !applied)) {
            lastSend = Clock::now();
            try {
                // A camera that takes nothing holds the message until the
                // session stops; then it is dropped, and the worker ends.
                if (!sendBounded(handle, message, kWorkerSendBudget)) return;
            } catch (const std::exception& e) {
                // The connection is gone or refuses messages: record it
                // and stop; the session stays open until lirra_close.
                setError(e.what());
                return;
            } catch (...) {
                setError("control send failed");
                return;
            }
        }
        lock.lock();
        handle->appliedControls = pending;  // this pass's snapshot, not a newer submission
        handle->controlsApplied = true;
    }
}

}  // namespace lirra

extern "C" LIRRA_API void lirra_set_controls(LirraDeviceHandle* handle, const lirra_controls* controls) {
    if (handle == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(handle->controlsMutex);
        handle->pendingControls = *controls;
        handle->controlsSubmitted = true;
        handle->controlsChanged = true;
    }
    handle->controlsWake.notify_one();
}

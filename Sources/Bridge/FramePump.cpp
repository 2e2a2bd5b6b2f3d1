// The frame pump thread and lirra_get_telemetry.
#include "FramePump.hpp"

#include "BridgeState.hpp"
#include "Session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

namespace lirra {

namespace {

// How long the pump sleeps without a frame before it looks at the queue
// itself. Frames and lirra_close wake it at once; the look only notices a
// queue that depthai-core closed underneath the session (a lost link ends
// the queue's reader without a callback), so an idle session wakes once a
// second.
constexpr std::chrono::seconds kIdleLook{1};

void pushBounded(std::deque<double>& history, double value) {
    history.push_back(value);
    if (history.size() > kTelemetryHistory) history.pop_front();
}

}  // namespace

void recordFrame(std::deque<double>& latencyHistory, std::deque<double>& arrivalHistory, lirra_telemetry& telemetry,
                 const FrameSample& sample) {
    pushBounded(latencyHistory, sample.latencyMs);
    pushBounded(arrivalHistory, sample.arrivalSeconds);
    telemetry.exposure_us = sample.exposureUs;
    telemetry.iso = sample.iso;
    telemetry.lens_position = sample.lensPosition;
    telemetry.color_temperature_k = sample.colorTemperatureK;

    // Median: the element at n/2 of the sorted values (the upper middle one
    // for an even count).
    double sorted[kTelemetryHistory];
    const std::size_t n = latencyHistory.size();
    std::copy(latencyHistory.begin(), latencyHistory.end(), sorted);
    std::sort(sorted, sorted + n);
    telemetry.latency_ms = sorted[n / 2];

    if (arrivalHistory.size() >= 2) {
        const double span = arrivalHistory.back() - arrivalHistory.front();
        telemetry.frame_rate = span > 0 ? static_cast<double>(arrivalHistory.size() - 1) / span : 0.0;
    }
}

void reportCameraLost(LirraDeviceHandle* handle, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(handle->telemetryMutex);
        handle->cameraLost = true;
        handle->telemetry.frame_rate = 0.0;
    }
    setError("camera lost: " + text);
    bootLog("camera lost: " + text);
}

bool holdsNv12Image(std::int64_t width, std::int64_t height, std::size_t bytes) {
    const std::int64_t needed = width * (height + height / 2);
    return static_cast<std::int64_t>(bytes) >= needed;
}

void runFramePump(LirraDeviceHandle* handle) {
    using namespace std::chrono;
    FrameSignal& signal = *handle->frameSignal;
    std::uint64_t seen = 0;  // arrivals already looked for in the queue
    while (handle->running.load(std::memory_order_acquire)) {
        std::shared_ptr<dai::ImgFrame> frame;
        try {
            // Never waits: the queue is only read when the signal says a
            // frame came, or after an idle second.
            frame = handle->videoQueue->tryGet<dai::ImgFrame>();
        } catch (const std::exception& e) {
            // The queue is closed. lirra_close never closes it, so the
            // read failed underneath the session and the camera is gone,
            // which the host must hear about rather than see a frozen stream.
            // The session stays open until lirra_close.
            if (handle->running.load(std::memory_order_acquire)) reportCameraLost(handle, e.what());
            return;
        }
        if (!frame) {
            // Nothing waiting (or a message of another kind, dropped):
            // sleep until the callback counts a frame in or lirra_close
            // stops the pump. A frame queued since the read above has
            // already been counted, so the wait ends at once.
            std::unique_lock<std::mutex> lock(signal.mutex);
            signal.wake.wait_for(lock, kIdleLook, [&] { return signal.stop || signal.arrivals != seen; });
            seen = signal.arrivals;
            continue;
        }

        std::int64_t now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
        const std::int64_t stamp = duration_cast<nanoseconds>(frame->getTimestamp().time_since_epoch()).count();
        // A warm reopen's camera may still deliver what it captured before
        // its sensor stopped: not this session's picture.
        if (stamp < handle->freshAfterNs) continue;

        const auto width = static_cast<std::int32_t>(frame->getWidth());
        const auto height = static_cast<std::int32_t>(frame->getHeight());
        // The MJPEG transport: the camera's JPEG file decoded into the
        // session's own NV12 buffer. The decode is part of the frame's way
        // to the host, so the frame arrives once it is done; a file that
        // does not decode is counted and not delivered, as a short frame.
        const std::uint8_t* planes = nullptr;
        if (frame->getType() == dai::ImgFrame::Type::BITSTREAM) {
            const std::vector<std::uint8_t>& jpeg = frame->getData();
            if (handle->decoder && handle->decoder->decode(jpeg.data(), jpeg.size(), width, height))
                planes = handle->decoder->nv12();
            now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
        } else if (holdsNv12Image(width, height, frame->getData().size())) {
            planes = frame->getData().data();
        }
        handle->frameWidth.store(width, std::memory_order_relaxed);
        handle->frameHeight.store(height, std::memory_order_relaxed);
        const double latencyMs = static_cast<double>(now - stamp) / 1e6;

        if (!handle->firstFrameLogged.exchange(true)) {
            char line[128];
            std::snprintf(line, sizeof line, "first frame: %dx%d NV12 \xC2\xB7 %.0f ms sensor\xE2\x86\x92host", width,
                          height, latencyMs);
            bootLog(line);
        }

        const FrameSample sample{
            static_cast<double>(now) / 1e9,
            latencyMs,
            static_cast<std::int32_t>(frame->getExposureTime().count()),
            static_cast<std::int32_t>(frame->getSensitivity()),
            static_cast<std::int32_t>(frame->getLensPosition()),
            static_cast<std::int32_t>(frame->getColorTemperature()),
        };
        {
            std::lock_guard<std::mutex> lock(handle->telemetryMutex);
            recordFrame(handle->latencyHistory, handle->arrivalHistory, handle->telemetry, sample);
        }

        // Zero-copy delivery, no library lock held. The planes point into
        // the frame, which stays alive until this iteration ends, or into
        // the decoder's buffer, untouched until the next frame's decode.
        // Not once the process exits or the library unloads (the host's
        // objects go away then), even for a session the host never closed.
        if (handle->onFrame != nullptr && planes != nullptr && !hostCallbacksSilenced()) {
            const std::uint8_t* y = planes;
            const std::uint8_t* uv = y + static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
            handle->onFrame(y, width, uv, width, width, height, now, handle->user, latencyMs);
        }
    }
}

}  // namespace lirra

extern "C" LIRRA_API int lirra_get_telemetry(LirraDeviceHandle* handle, lirra_telemetry* out) {
    if (handle == nullptr || out == nullptr) return 0;
    std::lock_guard<std::mutex> lock(handle->telemetryMutex);
    *out = handle->telemetry;
    if (handle->cameraLost) out->frame_rate = 0.0;
    return 1;
}

// Session teardown (lirra_close) and lirra_get_info.
#include "Session.hpp"

#include "BridgeState.hpp"
#include "DeviceDiscovery.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <exception>

namespace lirra {

namespace {

// How long the sensor's stop may wait for room in the control queue before
// the connection is closed instead of kept.
constexpr std::chrono::milliseconds kStopSendBound{100};

// Keeps a healthy session's connection warm: the sensor is told to stop,
// then the keeper takes the device and its queues. Returns false when the
// connection stays the caller's (setting off, camera lost, stop refused).
bool parkConnection(LirraDeviceHandle* handle) {
    const auto keep = keepWarmDuration();
    if (keep.count() <= 0 || !handle->threadsStarted || !handle->device || !handle->controlQueue || !handle->videoQueue)
        return false;
    {
        std::lock_guard<std::mutex> lock(handle->telemetryMutex);
        if (handle->cameraLost) return false;
    }
    try {
        dai::CameraControl stop;
        stop.setStopStreaming();
        if (!handle->controlQueue->send(stop, kStopSendBound)) return false;
    } catch (...) {
        // The link is gone or the queue closed: the usual close follows.
        return false;
    }
    WarmConnection connection;
    connection.device = std::move(handle->device);
    connection.controlQueue = std::move(handle->controlQueue);
    connection.videoQueue = std::move(handle->videoQueue);
    connection.mxid = handle->mxid;
    connection.sensorName = handle->sensorName;
    connection.sensorWidth = handle->sensorWidth;
    connection.sensorHeight = handle->sensorHeight;
    connection.usbSpeed = handle->usbSpeed;
    connection.transport = handle->transport;
    connection.key = handle->warmKey;
    connection.parkedAt = std::chrono::steady_clock::now();
    connection.failuresAtHandover = failuresRecorded();
    if (parkWarm(connection, keep)) return true;
    // Not parked: the connection goes back to the record for the close.
    handle->device = std::move(connection.device);
    handle->controlQueue = std::move(connection.controlQueue);
    handle->videoQueue = std::move(connection.videoQueue);
    return false;
}

}  // namespace

void nameThisThread(const char* name) noexcept {
#if defined(__APPLE__)
    pthread_setname_np(name);
#elif defined(__linux__)
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}

void releaseSession(LirraDeviceHandle* handle) noexcept {
    if (handle == nullptr) return;
    handle->running.store(false, std::memory_order_release);
    // Wake both threads so that neither join waits out a sleep. Each wake
    // takes the thread's mutex for an instant, which orders it after the
    // thread's last look at `running`. Neither touches the camera: the pump
    // sleeps on frameSignal, not in the "video" queue (a depthai-core queue
    // close would join its reader and so wait for the camera's next packet,
    // for ever on a stalled camera).
    {
        std::lock_guard<std::mutex> lock(handle->frameSignal->mutex);
        handle->frameSignal->stop = true;
    }
    handle->frameSignal->wake.notify_all();
    { std::lock_guard<std::mutex> lock(handle->controlsMutex); }
    handle->controlsWake.notify_all();
    // The pump first: once it is joined no frame callback can run again.
    if (handle->frameThread.joinable()) handle->frameThread.join();
    if (handle->controlThread.joinable()) handle->controlThread.join();
    // The queue's callback runs on depthai-core's reader thread; removing it
    // waits for a call in progress. A queue that refuses (closed by a lost
    // link) calls it no more anyway, and the signal it holds is shared.
    if (handle->videoQueue && handle->videoCallbackId >= 0) {
        try {
            handle->videoQueue->removeCallback(handle->videoCallbackId);
        } catch (...) {
        }
    }
    handle->onFrame = nullptr;
    if (!parkConnection(handle)) {
        WarmConnection connection;
        connection.device = std::move(handle->device);
        connection.controlQueue = std::move(handle->controlQueue);
        connection.videoQueue = std::move(handle->videoQueue);
        connection.mxid = handle->mxid;
        connection.failuresAtHandover = failuresRecorded();
        // The device close waits for the camera (its reset, the search for
        // it, the joins of its link threads: up to about 1.5 s on a real
        // camera), so it runs on a thread of the library; nothing of the
        // session is left for it but the connection.
        closeInBackground(std::move(connection));
    }
    delete handle;
}

}  // namespace lirra

extern "C" {

LIRRA_API void lirra_close(LirraDeviceHandle* handle) {
    // From the session's own frame callback the close would join the very
    // thread it runs on. The mistake is the host's, but it is visible here:
    // refuse it with a text and leave the session running, so it can still
    // be closed from another thread.
    if (handle != nullptr && std::this_thread::get_id() == handle->frameThread.get_id()) {
        lirra::setError(lirra::kCloseFromFrameCallback);
        return;
    }
    // From inside the boot-log callback the close would join a frame pump
    // that may be waiting for the boot-log lock this thread holds.
    if (handle != nullptr && lirra::insideBootLogCallback()) {
        lirra::setError(lirra::kCalledFromBootLogCallback);
        return;
    }
    lirra::releaseSession(handle);
    // The close may have built the library's exit-time closer: the host's
    // objects built before this call outlive the callbacks all the same.
    if (handle != nullptr) lirra::armQuietExit();
}

LIRRA_API int lirra_get_info(LirraDeviceHandle* handle, char* sensor_name, size_t sensor_name_size, int* usb_speed,
                             int* width, int* height) {
    if (handle == nullptr) return 0;
    // No lock: the name and speed never change after lirra_open, and each
    // frame-size member is a single value written whole by the pump.
    if (sensor_name != nullptr && sensor_name_size != 0)
        std::snprintf(sensor_name, sensor_name_size, "%s", handle->sensorName.c_str());
    if (usb_speed != nullptr) *usb_speed = handle->usbSpeed;
    if (width != nullptr) *width = handle->frameWidth.load(std::memory_order_relaxed);
    if (height != nullptr) *height = handle->frameHeight.load(std::memory_order_relaxed);
    return 1;
}

}  // extern "C"

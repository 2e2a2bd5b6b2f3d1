// The per-camera session record behind the host's LirraDeviceHandle*.
//
// Threads that touch it: host threads (every session export), the frame
// pump (frameThread) and the control worker (controlThread).
// Lock rules: controlsMutex guards the five controls members, telemetryMutex
// the histories and telemetry, frameSignal->mutex the pump's wake-up. They
// are independent: no code holds one while taking another. lirra_close takes
// controlsMutex and frameSignal->mutex, each for an instant, to wake the
// two threads.
#pragma once

#include "JpegFrameDecoder.hpp"
#include "LirraBridge.h"
#include "Transport.hpp"
#include "WarmConnections.hpp"

#include <depthai/depthai.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace lirra {

// The frame pump's wake-up. The "video" queue's callback counts each frame
// in (on depthai-core's reader thread, once per frame, after the frame is
// queued); lirra_close sets `stop`. The pump sleeps on `wake` and never
// waits inside the queue, so waking it never needs the queue: closing a
// depthai-core output queue joins its reader, which would wait for the
// camera's next packet. Shared with the callback, so a call that races the
// callback's removal touches no freed record.
struct FrameSignal {
    std::mutex mutex;
    std::condition_variable wake;
    std::uint64_t arrivals = 0;  // frames the queue reported
    bool stop = false;           // set by lirra_close
};

}  // namespace lirra

struct LirraDeviceHandle {
    // Members are destroyed in reverse order; teardown (lirra::releaseSession)
    // empties the queues and the device explicitly before that happens.
    std::unique_ptr<dai::Device> device;                // null only during teardown
    std::shared_ptr<dai::DataInputQueue> controlQueue;  // "control"; accepts sends from several threads
    std::shared_ptr<dai::DataOutputQueue> videoQueue;   // "video"; size 1, non-blocking; read by the pump only
    std::shared_ptr<lirra::FrameSignal> frameSignal = std::make_shared<lirra::FrameSignal>();
    int videoCallbackId = -1;                   // the queue's callback feeding frameSignal, -1 if none
    std::thread frameThread;                    // frame pump
    std::thread controlThread;                  // control worker
    std::atomic<bool> running{false};           // release store / acquire load
    std::atomic<bool> firstFrameLogged{false};  // frame pump only (exchange)

    std::mutex controlsMutex;
    lirra_controls pendingControls{};  // the host's latest record, raw
    lirra_controls appliedControls{};  // the snapshot the worker last processed
    bool controlsSubmitted = false;    // the host has set controls at least once; never cleared
    bool controlsApplied = false;
    bool controlsChanged = false;          // a record came in since the worker's last pass
    std::condition_variable controlsWake;  // with controlsMutex: a record came in, or running went false

    lirra_frame_callback onFrame = nullptr;  // cleared by lirra_close after both joins
    void* user = nullptr;
    std::atomic<std::int32_t> frameWidth{0};   // written by the pump, relaxed
    std::atomic<std::int32_t> frameHeight{0};  // written by the pump, relaxed

    // Immutable once the threads have started.
    std::int32_t sensorWidth = 0;  // region commands' coordinate space
    std::int32_t sensorHeight = 0;
    std::string sensorName;
    std::int32_t usbSpeed = 0;  // raw dai::UsbSpeed value
    lirra::Transport transport = lirra::Transport::RawNv12;
    std::unique_ptr<lirra::JpegFrameDecoder> decoder;  // with the MJPEG transport; the frame pump's only
    std::string mxid;                                  // the camera's MX id, noted at close for a reopen
    lirra::WarmKey warmKey;  // the options that built the pipeline, kept with a warm connection
    // Frames captured before this host-clock instant (ns) are dropped by the
    // pump: on a warm reopen, what the camera sent before its sensor stopped.
    std::int64_t freshAfterNs = 0;
    bool threadsStarted = false;  // both threads were started: the connection may be kept warm

    std::mutex telemetryMutex;
    std::deque<double> latencyHistory;  // ms, at most 60, oldest first
    std::deque<double> arrivalHistory;  // s of the host monotonic clock, at most 60
    lirra_telemetry telemetry{};
    bool cameraLost = false;  // set once by the pump when the queue failed; frame rate reads 0 from then on
};

namespace lirra {

// Last-error text of a lirra_close made from the session's own frame
// callback (refused; the session stays open).
inline constexpr const char* kCloseFromFrameCallback =
    "lirra_close called from the session's own frame callback: not closed; close the session from another thread";

// Stops both threads and releases everything in order, then frees the
// record: running false, wake both threads (frameSignal, controlsWake),
// join the frame pump then the control worker, remove the video queue's
// callback, clear onFrame, then hand the device and its two queues to a
// close thread of the library (closeInBackground), which drops the queues,
// closes and destroys the device (depthai-core closes the connection before
// its queues, so no queue waits for a packet). A device close that throws
// is recorded when it happens ("close failed: ...") and the connection is
// abandoned rather than destroyed. Nothing here waits on the camera.
void releaseSession(LirraDeviceHandle* handle) noexcept;

// The handshake line's text for a raw dai::UsbSpeed value.
const char* usbSpeedText(std::int32_t speed);

// Names the calling thread (as the system shows it, at most 15 bytes), so
// a host or a test can tell the session's threads from its own:
// "lirra-frames" for the frame pump, "lirra-controls" for the control worker.
void nameThisThread(const char* name) noexcept;

// Session thread bodies; each receives only the record.
void runFramePump(LirraDeviceHandle* handle);
void runControlWorker(LirraDeviceHandle* handle);

}  // namespace lirra

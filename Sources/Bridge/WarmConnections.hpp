// Closing device connections off the host's threads, and warm connections:
// what lirra_close keeps of a session when LIRRA_KEEP_WARM_MS is set, so that
// the next lirra_open of the same camera with the same options restarts its
// sensor instead of rebooting it.
//
// Every device close the library does after a session has run goes through
// closeInBackground: lirra_close hands its connection over, and so does the
// keeper when a warm connection's time runs out, an open evicts it or the
// library is unloaded. Each close runs on a thread of its own
// ("lirra-close"), so that one that hangs holds up nothing but an open of
// its own camera. An open of a camera being closed, closeAllWarm and the
// unload wait for its close, bounded (10 s), and say so in the boot log.
//
// A warm connection is the device connection with its two queues, its
// sensor stopped (no frame leaves the camera while it waits). It ends in
// one of two ways: a lirra_open takes it back (same camera, same options),
// or it is handed to a close thread when its time runs out, when an open
// asks for other options or another camera, or when the library is
// unloaded. The keeper thread ("lirra-warm") watches the times.
//
// Threads: host threads park (lirra_close), take and list; the keeper thread
// hands expired connections over; close threads close. The keeper is started
// with the first parked connection; at unload (or process exit) a static
// object's destructor stops and joins it and hands over what is still warm,
// then another waits for every close still running (bounded) and joins its
// thread.
// Locks: the keeper's mutex and the closer's mutex, neither held while
// calling depthai-core, logging, recording an error or joining, never one
// under the other.
#pragma once

#include "LirraBridge.h"
#include "Transport.hpp"

#include <depthai/depthai.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lirra {

// What of the open options shapes the on-device graph, as the graph sees
// it (a frame rate of 50 and of 42 both give 42): two opens with equal keys
// build the same pipeline.
struct WarmKey {
    float fps = 0.0f;
    std::int32_t ispNumerator = 0;  // 0 and 0 without an ISP scale
    std::int32_t ispDenominator = 0;
    std::int32_t orientation = 0;  // dai::CameraImageOrientation value
    std::string tuningBlobPath;

    bool operator==(const WarmKey& o) const {
        return fps == o.fps && ispNumerator == o.ispNumerator && ispDenominator == o.ispDenominator &&
               orientation == o.orientation && tuningBlobPath == o.tuningBlobPath;
    }
    bool operator!=(const WarmKey& o) const { return !(*this == o); }
};
WarmKey warmKeyOf(const lirra_open_options& options);

// A connection between sessions: everything a session needs of its camera.
struct WarmConnection {
    std::unique_ptr<dai::Device> device;
    std::shared_ptr<dai::DataInputQueue> controlQueue;
    std::shared_ptr<dai::DataOutputQueue> videoQueue;
    std::string mxid;
    std::string sensorName;
    std::int32_t sensorWidth = 0;
    std::int32_t sensorHeight = 0;
    std::int32_t usbSpeed = 0;
    Transport transport = Transport::RawNv12;  // how its pipeline sends the frames
    WarmKey key;
    std::chrono::steady_clock::time_point parkedAt;
    // failuresRecorded() when lirra_close handed the connection over; a
    // failing close of it is then recorded only if no failure came since.
    // Unset: recorded in any case.
    std::optional<std::uint64_t> failuresAtHandover;
};

// Closes a connection: device close, a failure logged when it happens
// ("camera ID: close failed: ...") and recorded as the last error unless a
// newer failure was recorded after the handover (failuresAtHandover), the
// connection abandoned, the camera noted as closed so that a reopen waits
// for it to come back. Queues are dropped before the device. Runs on the
// calling thread.
void closeConnection(WarmConnection connection) noexcept;

// Hands the connection to a close thread and returns at once. Without a
// thread (the library unloading, or none could be started) it is closed on
// the calling thread.
void closeInBackground(WarmConnection connection) noexcept;

// Whether a close of the camera is running (the listing shows it not
// openable).
bool isClosing(const std::string& mxid);

// What an open does before it looks for its camera: waits until no close of
// `mxid` (empty: the open lets depthai-core choose, so of any camera) runs,
// at most 10 s, with boot-log lines when it has to wait. Returns false when
// the bound passed with the close still running.
bool waitForPendingCloses(const std::string& mxid);
// Replaces the 10 s bound (tests).
void setCloseWaitBoundForTesting(std::chrono::milliseconds bound);

// Hands the connection to the keeper for `keep`. Returns false (the
// connection is then still the caller's, untouched) when the keeper thread
// cannot be started.
bool parkWarm(WarmConnection& connection, std::chrono::milliseconds keep);

// The warm connection a lirra_open of `mxid` (empty: depthai-core chooses,
// any warm camera) with `key` may take, taken out of the keeper. Every other
// warm connection is handed to a close thread; when one of them is the
// camera asked for (other options), the cold open that follows waits for
// that close (waitForPendingCloses).
std::optional<WarmConnection> takeWarm(const std::string& mxid, const WarmKey& key);

// Whether this process holds the camera warm (the listing shows it openable).
bool isWarm(const std::string& mxid);

// Hands every warm connection to a close thread and waits (bounded) until
// every close is done, these and any other. What the library's unload does;
// tests call it between cases.
void closeAllWarm();

}  // namespace lirra

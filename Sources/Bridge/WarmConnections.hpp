// Warm connections: what lirra_close keeps of a session when
// LIRRA_KEEP_WARM_MS is set, so that the next lirra_open of the same camera
// with the same options restarts its sensor instead of rebooting it.
//
// A warm connection is the device connection with its two queues, its
// sensor stopped (no frame leaves the camera while it waits). It ends in
// one of two ways: a lirra_open takes it back (same camera, same options),
// or the keeper thread ("lirra-warm") closes it, as lirra_close closes a
// connection, when its time runs out, when an open asks for other options
// or another camera, or when the library is unloaded.
//
// Threads: host threads park (lirra_close), take and list; the keeper thread
// closes. It is started with the first parked connection and joined by a
// static object's destructor when the library is unloaded (or the process
// exits), after it has closed every connection still warm.
// Lock: one keeper mutex, never held while calling depthai-core, logging
// or recording an error; no other library lock is taken under it.
#pragma once

#include "LirraBridge.h"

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
    WarmKey key;
    std::chrono::steady_clock::time_point parkedAt;
};

// Closes a connection the way lirra_close does: device close, a failure
// recorded ("close failed: ...") and the connection abandoned, the camera
// noted as closed so that a reopen waits for it to come back. Queues are
// dropped before the device. Runs on the calling thread.
void closeConnection(WarmConnection connection) noexcept;

// Hands the connection to the keeper for `keep`. Returns false (the
// connection is then still the caller's, untouched) when the keeper thread
// cannot be started.
bool parkWarm(WarmConnection& connection, std::chrono::milliseconds keep);

// The warm connection a lirra_open of `mxid` (empty: depthai-core chooses,
// any warm camera) with `key` may take, taken out of the keeper. Every other
// warm connection is handed to the keeper thread to close; when one of them
// is the camera asked for (other options), this waits until its close is
// done, so the cold open that follows finds it resetting.
std::optional<WarmConnection> takeWarm(const std::string& mxid, const WarmKey& key);

// Whether this process holds the camera warm (the listing shows it openable).
bool isWarm(const std::string& mxid);

// Closes every warm connection on the keeper thread and waits until it is
// done. What the library's unload does; tests call it between cases.
void closeAllWarm();

}  // namespace lirra

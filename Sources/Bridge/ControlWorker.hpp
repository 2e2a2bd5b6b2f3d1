// Building camera-control messages from control records.
#pragma once

#include "LirraBridge.h"

#include <depthai/depthai.hpp>

#include <chrono>
#include <cstdint>
#include <utility>

namespace lirra {

// Adds to `message` the groups of `pending` that differ from `applied`
// (every group when `firstPass`), clamped for the camera. Returns whether
// anything was added.
bool addChangedControls(dai::CameraControl& message, const lirra_controls& pending, const lirra_controls& applied,
                        bool firstPass);

// Sends one control message without ever waiting on the camera for long:
// the send waits for room in the "control" queue in slices, and gives up
// once `budget` has passed or the session stops (lirra_close cleared
// `running`). A camera that stopped reading leaves depthai-core's writer
// blocked in XLink and the queue full; a plain send would then block for
// ever, and lirra_close, which joins the control worker, with it. Returns
// false when the message was dropped; errors of the queue reach the caller.
bool sendBounded(LirraDeviceHandle* handle, const dai::CameraControl& message, std::chrono::milliseconds budget);

// The budget of a message sent on a host thread (region and autofocus
// commands): the caller is not held longer than this by a camera that
// stopped reading.
constexpr std::chrono::milliseconds kCallerSendBudget{500};
// The last-error text of a command whose message the camera did not take
// within that budget.
inline constexpr const char* kControlNotTaken = "control not sent: the camera is not taking messages";

// The autofocus lens range of a record: both ends clamped to 0..255,
// smaller first.
std::pair<int, int> autofocusLensRange(const lirra_controls& controls);

}  // namespace lirra

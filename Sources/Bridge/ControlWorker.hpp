// Building camera-control messages from control records.
#pragma once

#include "LirraBridge.h"

#include <depthai/depthai.hpp>

#include <cstdint>
#include <utility>

namespace lirra {

// Adds to `message` the groups of `pending` that differ from `applied`
// (every group when `firstPass`), clamped for the camera. Returns whether
// anything was added.
bool addChangedControls(dai::CameraControl& message, const lirra_controls& pending, const lirra_controls& applied,
                        bool firstPass);

// The autofocus lens range of a record: both ends clamped to 0..255,
// smaller first.
std::pair<int, int> autofocusLensRange(const lirra_controls& controls);

}  // namespace lirra

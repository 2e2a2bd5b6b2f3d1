// The names of a listed camera's state, for the tool's listing, its JSON
// and the GStreamer device provider alike. Pure; no library calls.
#pragma once

#include "LirraBridge.h"

namespace lirra::tool {

// How the tool names a listed camera's state, with the names of the
// glossary in ARCHITECTURE.md. The library lists a first-generation camera
// on its stock webcam firmware as LIRRA_DEVICE_BOOTED and openable: the tool
// calls that state camera mode, and a booted camera it cannot open booted.
struct CameraState {
    const char* key;    // "camera-mode", "booted", ... (scripts)
    int code;           // the library's LIRRA_DEVICE_* code
    const char* words;  // for people
};
CameraState cameraState(const lirra_device_entry& entry);

}  // namespace lirra::tool

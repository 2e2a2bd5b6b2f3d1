// A listed camera's record read alike by the tool's listing, its JSON and
// the GStreamer plugin: its state's names and its text fields. Pure; no
// library calls.
#pragma once

#include "LirraBridge.h"

#include <cstddef>
#include <string>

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

// A NUL-padded text field of a record, without the padding.
std::string field(const char* text, std::size_t size);

}  // namespace lirra::tool

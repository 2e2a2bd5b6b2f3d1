/*
 * Translates a listed record's state code and openable flag into fixed names, and copies its
 * character arrays into strings.
 */
#include "CameraStates.hpp"

#include <cstring>

namespace lirra::tool {

CameraState cameraState(const lirra_device_entry& e) {
    switch (e.state) {
    case LIRRA_DEVICE_BOOTED:
        if (e.openable) return {"camera-mode", e.state, "camera mode (stock webcam firmware)"};
        return {"booted", e.state, "booted (firmware in RAM)"};
    case LIRRA_DEVICE_BOOTLOADER: return {"bootloader", e.state, "bootloader"};
    case LIRRA_DEVICE_FLASH_BOOTED: return {"flash-booted", e.state, "flash-booted"};
    case LIRRA_DEVICE_UNBOOTED: return {"unbooted", e.state, "ROM boot (awaiting firmware)"};
    // An unlisted code is replaced by LIRRA_DEVICE_UNKNOWN, so the code agrees with the name.
    default: return {"unknown", LIRRA_DEVICE_UNKNOWN, "unknown"};
    }
}

std::string field(const char* text, std::size_t size) {
    // Bounded by size because a full field may have no NUL.
    return std::string(text, strnlen(text, size));
}

}  // namespace lirra::tool

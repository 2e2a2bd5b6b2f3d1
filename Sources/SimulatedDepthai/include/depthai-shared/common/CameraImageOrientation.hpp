#pragma once

#include <cstdint>

namespace dai {

// Orientation applied by the camera to every image it outputs.
enum class CameraImageOrientation : int32_t {
    AUTO = -1,
    NORMAL = 0,
    HORIZONTAL_MIRROR = 1,
    VERTICAL_FLIP = 2,
    ROTATE_180_DEG = 3,
};

}  // namespace dai

#pragma once

#include <cstdint>

namespace dai {

// Which sensor connector of the board a camera node uses.
enum class CameraBoardSocket : int32_t {
    AUTO = -1,
    CAM_A = 0,
    CAM_B,
    CAM_C,
    CAM_D,
    CAM_E,
    CAM_F,
    CAM_G,
    CAM_H,
    CAM_I,
    CAM_J,
    RGB [[deprecated("Use CAM_A")]] = CAM_A,
    CENTER [[deprecated("Use CAM_A")]] = CAM_A,
    LEFT [[deprecated("Use CAM_B")]] = CAM_B,
    RIGHT [[deprecated("Use CAM_C")]] = CAM_C,
};

}  // namespace dai

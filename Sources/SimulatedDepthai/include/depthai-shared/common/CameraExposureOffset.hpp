#pragma once

#include <cstdint>

namespace dai {

// Which instant of the exposure window a frame timestamp refers to.
enum class CameraExposureOffset : int32_t { START, MIDDLE, END };

}  // namespace dai

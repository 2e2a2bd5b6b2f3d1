#pragma once

#include <cstdint>

namespace dai {

// USB link speed of a device connection.
enum class UsbSpeed : int32_t { UNKNOWN = 0, LOW = 1, FULL = 2, HIGH = 3, SUPER = 4, SUPER_PLUS = 5 };

}  // namespace dai

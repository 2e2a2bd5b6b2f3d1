#pragma once

#include <ostream>

#include "depthai-shared/common/UsbSpeed.hpp"

namespace dai {

// Prints the enumerator name ("SUPER", "HIGH", ...).
std::ostream& operator<<(std::ostream& out, const UsbSpeed& speed);

}  // namespace dai

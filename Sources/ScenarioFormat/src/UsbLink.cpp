// The scenario's USB link (see UsbLink.hpp).
#include "lirra/scenario/UsbLink.hpp"

namespace lirra::scenario {

// Translates a link speed to and from its numeric code and into sysfs, throughput and display
// values, with any value outside the three enumerators treated as Super.
int speedCode(UsbSpeed speed) {
    switch (speed) {
    case UsbSpeed::High: return 3;
    case UsbSpeed::Super: return 4;
    case UsbSpeed::SuperPlus: return 5;
    }
    return 4;
}

std::optional<UsbSpeed> speedOfCode(int code) {
    if (code == 4) return UsbSpeed::Super;
    if (code == 5) return UsbSpeed::SuperPlus;
    // Codes 1 and 2 collapse into High, so 1 comes back from speedCode as 3.
    if (code >= 1 && code <= 3) return UsbSpeed::High;
    return std::nullopt;
}

UsbSpeed slower(UsbSpeed a, UsbSpeed b) {
    // Relies on codes rising with speed: High (3) against Super (4) gives High.
    return speedCode(a) < speedCode(b) ? a : b;
}

const char* sysfsSpeed(UsbSpeed speed) {
    switch (speed) {
    case UsbSpeed::High: return "480";
    case UsbSpeed::Super: return "5000";
    case UsbSpeed::SuperPlus: return "10000";
    }
    return "5000";
}

double bulkBytesPerSecond(UsbSpeed speed) {
    switch (speed) {
    // Bytes, not bits: 38e6 is 304 Mbit/s, below the 480 Mbit/s link rate.
    case UsbSpeed::High: return 38e6;
    case UsbSpeed::Super: return 355e6;
    case UsbSpeed::SuperPlus: return 900e6;
    }
    return 355e6;
}

const char* speedText(UsbSpeed speed) {
    switch (speed) {
    case UsbSpeed::High: return "high speed (480 Mbit/s)";
    case UsbSpeed::Super: return "SuperSpeed (5 Gbit/s)";
    case UsbSpeed::SuperPlus: return "SuperSpeed+ (10 Gbit/s)";
    }
    return "SuperSpeed (5 Gbit/s)";
}

}  // namespace lirra::scenario

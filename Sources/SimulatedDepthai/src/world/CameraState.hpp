// The states a simulated camera can be in, and what each looks like from
// outside: one table row per state with its scenario text, the XLink state
// enumerations report (what it looks like on USB is the USB emulation's
// table, lirra::usbemu::cameraDevice).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "XLink/XLinkPublicDefines.h"
#include "lirra/scenario/ScenarioFormat.hpp"

namespace lirra::sim::detail {

enum class CamState { CameraMode, Booted, Bootloader, Unbooted, FlashBooted, OffBus };

struct CamStateRow {
    CamState state;
    const char* text;          // scenario and control-interface text
    XLinkDeviceState_t xlink;  // X_LINK_ANY_STATE off the bus
};

// The row of a state; every CamState has one.
const CamStateRow& stateRow(CamState s);

inline const char* stateText(CamState s) {
    return stateRow(s).text;
}
inline XLinkDeviceState_t xlinkState(CamState s) {
    return stateRow(s).xlink;
}

// The state a scenario names (every one but off the bus).
CamState camState(lirra::scenario::State s);

}  // namespace lirra::sim::detail

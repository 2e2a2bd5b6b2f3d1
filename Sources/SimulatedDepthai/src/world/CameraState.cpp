/*
 * Maps a scenario's State to the bus's CamState, and a CamState to the table row holding its text
 * and XLink state.
 */
#include "world/CameraState.hpp"

namespace lirra::sim::detail {

namespace {

using lirra::scenario::State;
using lirra::scenario::stateName;

// In the order CamState declares them; the states a scenario names carry
// the scenario's names.
constexpr CamStateRow kStates[] = {
    {CamState::CameraMode, stateName(State::CameraMode), X_LINK_BOOTED},         {CamState::Booted, stateName(State::Booted), X_LINK_BOOTED},
    {CamState::Bootloader, stateName(State::Bootloader), X_LINK_BOOTLOADER},     {CamState::Unbooted, stateName(State::Unbooted), X_LINK_UNBOOTED},
    {CamState::FlashBooted, stateName(State::FlashBooted), X_LINK_FLASH_BOOTED}, {CamState::OffBus, "off-bus", X_LINK_ANY_STATE},
};

}  // namespace

const CamStateRow& stateRow(CamState s) {
    for(const auto& row : kStates) {
        if(row.state == s) return row;
    }
    // Indexing by enumerator value relies on the table keeping CamState's order: OffBus is 5, the
    // sixth row.
    return kStates[static_cast<int>(CamState::OffBus)];
}

CamState camState(State s) {
    switch(s) {
        case State::CameraMode: return CamState::CameraMode;
        case State::Booted: return CamState::Booted;
        case State::Bootloader: return CamState::Bootloader;
        case State::Unbooted: return CamState::Unbooted;
        case State::FlashBooted: return CamState::FlashBooted;
    }
    // Reached only by a value outside the named states. With no default label, compilers that
    // check enum switches can warn when State gains an enumerator.
    return CamState::OffBus;
}

}  // namespace lirra::sim::detail

#include "world/CameraState.hpp"

namespace lirra::sim::detail {

namespace {

// In the order CamState declares them.
constexpr CamStateRow kStates[] = {
    {CamState::CameraMode, "camera-mode", X_LINK_BOOTED, true},         {CamState::Booted, "booted", X_LINK_BOOTED, true},
    {CamState::Bootloader, "bootloader", X_LINK_BOOTLOADER, true},      {CamState::Unbooted, "unbooted", X_LINK_UNBOOTED, true},
    {CamState::FlashBooted, "flash-booted", X_LINK_FLASH_BOOTED, true}, {CamState::OffBus, "off-bus", X_LINK_ANY_STATE, false},
};

}  // namespace

const CamStateRow& stateRow(CamState s) {
    for(const auto& row : kStates) {
        if(row.state == s) return row;
    }
    return kStates[static_cast<int>(CamState::OffBus)];
}

std::optional<CamState> parseState(const std::string& text) {
    for(const auto& row : kStates) {
        if(row.inScenario && text == row.text) return row.state;
    }
    return std::nullopt;
}

std::string scenarioStatesText() {
    std::string names;
    const char* last = nullptr;
    for(const auto& row : kStates) {
        if(!row.inScenario) continue;
        if(last) names += (names.empty() ? "" : ", ") + std::string(last);
        last = row.text;
    }
    return last ? names + " or " + last : names;
}

}  // namespace lirra::sim::detail

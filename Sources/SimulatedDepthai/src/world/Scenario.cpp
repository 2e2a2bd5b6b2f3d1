/*
 * Turns what the shared scenario reader returns into the bus's own types, for a whole scenario or
 * a single camera, with both paths going through convert.
 */
#include "world/Scenario.hpp"

namespace lirra::sim::detail {

namespace {

XLinkError_t xlinkStatus(lirra::scenario::Status status) {
    using lirra::scenario::Status;
    switch(status) {
        case Status::Success: return X_LINK_SUCCESS;
        case Status::InsufficientPermissions: return X_LINK_INSUFFICIENT_PERMISSIONS;
        case Status::DeviceAlreadyInUse: return X_LINK_DEVICE_ALREADY_IN_USE;
        case Status::CommunicationFail: return X_LINK_COMMUNICATION_FAIL;
        case Status::Error: break;
    }
    // Error and any unlisted value end here, so an unrecognised status can never pass for
    // X_LINK_SUCCESS and make the camera valid.
    return X_LINK_ERROR;
}

dai::UsbSpeed daiSpeed(lirra::scenario::UsbSpeed speed) {
    using lirra::scenario::UsbSpeed;
    switch(speed) {
        case UsbSpeed::High: return dai::UsbSpeed::HIGH;
        case UsbSpeed::SuperPlus: return dai::UsbSpeed::SUPER_PLUS;
        case UsbSpeed::Super: break;
    }
    return dai::UsbSpeed::SUPER;
}

// Copies field by field: a field added to CameraConfig but not here silently keeps its default, as
// bootMs would stay 1000 whatever the scenario says.
CameraConfig convert(const lirra::scenario::Camera& c) {
    CameraConfig out;
    out.mxid = c.mxid;
    out.name = c.name;
    out.state = camState(c.state);
    out.sensor = c.sensor;
    out.usbSpeed = daiSpeed(c.usbSpeed);
    out.latencyMs = c.latencyMs;
    out.offBusMs = c.offBusMs;
    out.bootMs = c.bootMs;
    out.uploadMs = c.uploadMs;
    out.status = xlinkStatus(c.status);
    out.faults = c.faults;
    return out;
}

}  // namespace

Scenario parseScenario(const std::string& jsonText) {
    const lirra::scenario::Scenario read = lirra::scenario::parseScenario(jsonText);
    Scenario s;
    // Assigns just the Settings base in one go; the cameras differ in type, so they are converted
    // one by one, in file order.
    static_cast<lirra::scenario::Settings&>(s) = read;
    for(const auto& c : read.cameras) s.cameras.push_back(convert(c));
    return s;
}

CameraConfig parseCamera(const nlohmann::json& j, const std::string& where) {
    return convert(lirra::scenario::parseCamera(j, where));
}

}  // namespace lirra::sim::detail

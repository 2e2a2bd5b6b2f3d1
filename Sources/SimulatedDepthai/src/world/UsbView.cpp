// The bus's USB view: while umockdev's preload is active, every camera on
// the bus is also an emulated USB device (vendor 03E7, product id and
// interfaces by state, from the state table). Runs under the bus lock, on
// whichever thread changes a camera's state.
#include "world/Bus.hpp"

#include <exception>
#include <string>

#if defined(LIRRA_SIM_HAVE_USB_EMULATION)
#include "lirra/usbemu/EmulatedCameras.hpp"
#include "lirra/usbemu/EmulatedUsbBus.hpp"
#endif

namespace lirra::sim::detail {

struct Bus::Usb {
#if defined(LIRRA_SIM_HAVE_USB_EMULATION)
    lirra::usbemu::EmulatedUsbBus bus;
#endif
};

void Bus::ensureUsb() {
    if(usbChecked) return;
    usbChecked = true;
#if defined(LIRRA_SIM_HAVE_USB_EMULATION)
    if(lirra::usbemu::preloadActive()) {
        try {
            usb = std::make_shared<Usb>();
        } catch(const std::exception&) {
            usb.reset();  // no USB view; the XLink view works regardless
        }
    }
#endif
}

void Bus::usbRemove(Camera& cam) {
#if defined(LIRRA_SIM_HAVE_USB_EMULATION)
    if(usb && cam.usbId >= 0) usb->bus.remove(cam.usbId);
#endif
    cam.usbId = -1;
}

void Bus::usbSync(Camera& cam) {
    usbRemove(cam);
#if defined(LIRRA_SIM_HAVE_USB_EMULATION)
    if(!usb || !cam.onBus || cam.state == CamState::OffBus) return;
    const auto dot = cam.config.name.find('.');
    std::string port = dot == std::string::npos ? cam.config.name : cam.config.name.substr(dot + 1);
    if(port.empty()) port = "1";
    const auto state = lirra::usbemu::cameraStateNamed(stateText(cam.state));
    if(!state) return;
    lirra::usbemu::UsbDeviceDescription d = lirra::usbemu::cameraDevice(
        *state, port, cam.mxid, lirra::scenario::speedOfCode(static_cast<int>(cam.speed())).value_or(lirra::scenario::UsbSpeed::Super));
    // A booted camera is held by the process that booted it: another
    // process (one sharing this bus's USB view) cannot claim it. Process
    // death is not modelled here, so a booted camera is always held.
    d.claimedElsewhere = *state == lirra::usbemu::CameraState::Booted;
    try {
        cam.usbId = usb->bus.add(d);
    } catch(const std::exception&) {
        cam.usbId = -1;
    }
#endif
}

void Bus::usbClear() {
    for(auto& c : cameras) usbRemove(*c);
}

}  // namespace lirra::sim::detail

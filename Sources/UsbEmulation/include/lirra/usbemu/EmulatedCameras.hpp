// Cameras on the emulated USB bus that the real XLink and depthai-core can
// talk to: each answers in its USB state what the host asks (the serial or
// the ROM's MX-id exchange, the jump to the bootloader, the bootloader's
// XLink requests, a firmware upload) and re-enumerates in its next state
// as a camera does. Read from the same scenario file as the simulated bus
// (only the fields that apply on the USB wire).
//
// Threads: the usbdevfs handler runs on the testbed's worker thread and
// reports state changes to this object's own thread, which removes the
// camera, waits out its time off the bus and adds it back. The destructor
// stops and joins that thread, then removes the testbed.
#pragma once

#include "lirra/scenario/ScenarioFormat.hpp"
#include "lirra/usbemu/EmulatedUsbBus.hpp"

#include <memory>

#include <optional>
#include <string>
#include <vector>

namespace lirra::usbemu {

enum class CameraState { CameraMode, Booted, Bootloader, RomBoot, FlashBooted };

struct EmulatedCamera {
    std::string mxid;        // 18 hex digits; also the USB serial
    std::string port = "1";  // USB port path on bus 1
    CameraState state = CameraState::CameraMode;
    int offBusMs = 1000;  // off the bus during a re-enumeration (scaled)
    int bootMs = 1000;    // from an accepted image to the booted camera (scaled)
    bool staysInCameraMode = false;
    bool jumpFails = false;          // the jump request stalls (the camera still jumps)
    bool staysInBootloader = false;  // the USB ROM boot request is ignored
    bool romBootFails = false;       // the USB ROM boot request is refused (nack)
    bool uploadFails = false;        // the ROM takes an uploaded image but never boots it
    // The booted firmware: what it reports and the faults of its session.
    std::string sensor = "IMX378";
    int usbSpeed = 4;  // the link's speed, depthai-core's UsbSpeed code (HIGH 3, SUPER 4, SUPER_PLUS 5)
    double latencyMs = 35;
    long long lostAfterFrames = -1;  // -1: no such fault
    long long stallsAfterFrames = -1;
    long long sendFailsAfter = -1;
};

// The state a scenario names ("camera-mode", "booted", "bootloader",
// "unbooted" for ROM boot, "flash-booted"); nullopt for any other text.
CameraState cameraState(lirra::scenario::State state);
std::optional<CameraState> cameraStateNamed(const std::string& text);

// The USB device a camera shows in `state`: vendor 03E7 and the state's
// product id; the stock webcam firmware's video- and audio-class interfaces
// in camera mode, otherwise one vendor-specific interface with bulk
// endpoints; the MX id as serial number, except in ROM boot, where the ROM
// tells it only through the MX-id exchange. Enumerated at `link`, the
// speed its port and cable allow (a booted camera: the slower of that and
// the host's limit), except in ROM boot, where the VPU's ROM runs its USB 2
// controller: high speed. The one table of what each state looks like on
// USB, for the emulated cameras and the simulated bus.
UsbDeviceDescription cameraDevice(CameraState state, const std::string& port, const std::string& mxid,
                                  lirra::scenario::UsbSpeed link);

// The cameras of a scenario file, read by the simulated bus's own reader
// (lirra/scenario/ScenarioFormat.hpp), so a file the simulated bus refuses
// is refused here too; an empty path gives the built-in camera. Delays come
// multiplied by `timeScale`. Throws std::runtime_error naming the file for
// an unreadable or bad file.
std::vector<EmulatedCamera> readScenarioCameras(const std::string& path);

class EmulatedCameras {
public:
    // Creates the USB testbed (see EmulatedUsbBus) and adds the cameras.
    explicit EmulatedCameras(const std::vector<EmulatedCamera>& cameras);
    ~EmulatedCameras();
    EmulatedCameras(const EmulatedCameras&) = delete;
    EmulatedCameras& operator=(const EmulatedCameras&) = delete;

    // The states the cameras are in now, in scenario order; a camera off
    // the bus keeps the state it will come back in.
    std::vector<CameraState> states() const;
    // How many times the cameras have re-enumerated, in all.
    int reenumerations() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lirra::usbemu

// The firmware an emulated camera runs once the host has uploaded it (USB
// product F63B, one vendor interface): the booted XLink link, the RPC server
// on "__rpc_main" that takes the pipeline and starts it, frames on the
// pipeline's XLinkOut stream from the shared camera unit, control messages
// on its XLinkIn stream applied to that camera, and the reset that ends a
// session. The host creates every stream; the firmware answers, releases
// every host packet and keeps few of its own unreleased.
//
// Threads: hostWrote/pending/take run on the testbed's worker thread under
// the device's lock (DeviceState::mutex). startPipeline starts one frame
// thread ("usbemu-frames") that captures at the pipeline's rate and hands
// each frame, after the camera's latency and its time on the link (the
// speed's practical bulk rate, see lirra/scenario/UsbLink.hpp), to the
// Outlet, which takes the
// device's lock. Lock order: the device's lock, then `mutex_`; the frame
// thread never holds `mutex_` while it calls the Outlet. The watchdog
// thread ("usbemu-wdog", started by connect) sleeps under `mutex_` until
// the last keepalive is `watchdogMs` old, then reports WatchdogReset
// without the lock. stop() (owner's thread, no lock held) ends and joins
// both.
//
// A stalled camera hangs: from its stall on it takes no bulk OUT transfer
// (takesWrites() false; the handler keeps them pending until the camera
// leaves the bus), so its keepalives stop arriving too and its watchdog
// resets it, as a hung chip's does.
#pragma once

#include "BoardConfig.hpp"
#include "CameraFirmware.hpp"
#include "NanoRpc.hpp"
#include "PipelineSchema.hpp"
#include "XLinkWire.hpp"

#include <lirra/camera/Camera.hpp>
#include <lirra/camera/Renderer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace lirra::usbemu {

// What the scenario says of a booted camera: how it reports itself, and the
// faults of its session.
struct BootedCameraSettings {
    std::string mxid;
    std::string sensorName = "IMX378";
    int usbSpeed = 4;                  // depthai-core's UsbSpeed code: HIGH 3, SUPER 4, SUPER_PLUS 5
    double latencyMs = 35;             // capture to the frame's packet on the wire
    long long lostAfterFrames = -1;    // leaves the bus instead of sending frame n+1 (-1: never)
    long long stallsAfterFrames = -1;  // sends no frame after n while the link stays up
    long long sendFailsAfter = -1;     // control messages taken before the camera refuses them
    // The device-side watchdog, as the host's board configuration set it
    // (BoardConfig.hpp): armed by the first keepalive on "__watchdog" (or
    // at boot + the initial delay, when one is given), re-armed by each,
    // it resets the camera `watchdogMs` after the last one; 0: off.
    std::uint32_t watchdogMs = firmware::kDefaultWatchdogMs;
    std::optional<std::uint32_t> watchdogInitialDelayMs;
};

class BootedFirmware final : public CameraFirmware {
public:
    // Runs work under the device's lock and hands the result to the host
    // (DeviceBehaviour::deliver); false once the camera has left the bus.
    using Outlet = std::function<bool(const std::function<void()>&)>;
    // What the camera asks of its owner from its own thread (a lost link).
    using Events = std::function<void(FirmwareEvent)>;

    explicit BootedFirmware(BootedCameraSettings settings);
    ~BootedFirmware() override;
    BootedFirmware(const BootedFirmware&) = delete;
    BootedFirmware& operator=(const BootedFirmware&) = delete;

    // Before the camera appears on the bus.
    void connect(Outlet outlet, Events events);

    FirmwareEvent hostWrote(const std::uint8_t* data, std::size_t size) override;
    std::size_t pending() const override { return session_.pending(); }
    std::vector<std::uint8_t> take(std::size_t max) override { return session_.take(max); }
    std::size_t takeInto(std::uint8_t* to, std::size_t max) override { return session_.takeInto(to, max); }
    void stop() override;
    bool takesWrites() const override { return !hung_.load(); }

    // For tests (under the device's lock, or once stopped).
    long long framesSent() const { return framesSent_; }
    long long framesDropped() const { return framesDropped_; }  // due while kFramesInFlight were unreleased
    long long malformedControls() const { return malformedControls_; }
    // Frames the link could not carry: replaced while they waited for the
    // wire (the link's practical bulk rate for settings.usbSpeed).
    long long framesDroppedOnLink() const { return framesDroppedOnLink_; }

    // The most a camera keeps unreleased on its frame stream; a frame due
    // while the host still holds this many is dropped, as a camera whose
    // output queue is full drops its oldest.
    static constexpr std::uint32_t kFramesInFlight = 4;

private:
    void registerCalls();
    xlink::DeviceSession::Answer hostPacket(const std::string& stream, const std::vector<std::uint8_t>& payload);
    xlink::DeviceSession::Answer controlPacket(const std::vector<std::uint8_t>& payload);
    std::vector<std::uint8_t> startPipeline();
    void produce();
    void watch();

    const BootedCameraSettings settings_;
    Outlet outlet_;
    Events events_;
    firmware::RpcServer rpc_;
    xlink::DeviceSession session_;  // under the device's lock
    long long controlsReceived_ = 0;
    long long malformedControls_ = 0;

    // The camera and the frame thread's state.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<firmware::BootedPipeline> pipeline_;
    lirra::camera::Camera camera_;
    bool running_ = false;   // the pipeline was started
    bool stopping_ = false;  // stop() or a reset: no frame leaves any more
    std::thread frames_;
    std::thread watchdog_;
    std::optional<std::chrono::steady_clock::time_point> watchdogDue_;  // unarmed: none
    std::atomic<bool> hung_{false};
    std::atomic<long long> framesSent_{0};
    std::atomic<long long> framesDropped_{0};
    std::atomic<long long> framesDroppedOnLink_{0};
};

}  // namespace lirra::usbemu

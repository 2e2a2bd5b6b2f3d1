// lirra_open: define the pipeline, find the camera (walking a first-
// generation camera from its stock webcam firmware through the bootloader
// into USB ROM boot), have depthai-core upload firmware into RAM, then fill
// the session record and start its threads. Runs on the calling host
// thread; its other threads are the boot watcher, the USB ROM boot request's
// deadline and the closer of the walk's bootloader connection, each always
// joined before the call returns or lets a failure go on.
#include "BootWatcher.hpp"
#include "BridgeState.hpp"
#include "CameraClaims.hpp"
#include "DeviceDiscovery.hpp"
#include "LirraBridge.h"
#include "PipelineDefinition.hpp"
#include "RomBootWalk.hpp"
#include "Session.hpp"
#include "StockFirmwareProbe.hpp"
#include "Transport.hpp"
#include "WarmConnections.hpp"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace lirra {

namespace {

constexpr double kCameraModeLookupSeconds = 1.0;
constexpr dai::UsbSpeed kMaxUsbSpeed = dai::UsbSpeed::SUPER_PLUS;

std::string threadFailureText(const std::system_error& e) {
    return "thread constructor failed: " + e.code().message();
}

// Without an id and with nothing listed openable: a camera a process left
// booted when it ended (nobody holds its interface) resets by itself and
// comes back openable, so it is the one to open, as it is by its id (which
// waits for the reset). Empty when there is none.
std::string cameraLeftBooted() {
    for (const dai::DeviceInfo& device : enumerateCameras()) {
        if (device.state != X_LINK_BOOTED || listedOpenable(device)) continue;
        if (probeCameraClaim(device.getMxId()) == CameraClaim::Free) return device.getMxId();
    }
    return "";
}

// Boots (or connects to) the camera without starting a pipeline: the
// pipeline waits for the link's speed (Transport.hpp). The configuration is
// the one depthai-core's pipeline constructors take from a pipeline like
// the library's (universal OpenVINO version, default board), with the
// library's speed limit.
std::unique_ptr<dai::Device> connectDevice() {
    return std::make_unique<dai::Device>(dai::Device::Config{}, kMaxUsbSpeed);
}
std::unique_ptr<dai::Device> connectDevice(const dai::DeviceInfo& info) {
    return std::make_unique<dai::Device>(dai::Device::Config{}, info, kMaxUsbSpeed);
}

// Phase C: choose the target and construct the device connection. Returns
// null when no camera has the id, or without an id when cameras are listed
// but none can be opened (the reason is recorded). `afterReset`: the second
// pass, once a camera left booted by an ended process has reset.
std::unique_ptr<dai::Device> connectTarget(const char* deviceId, BootWatcher& watcher, BootloaderCloser& closer,
                                           bool afterReset = false) {
    std::string id = deviceId != nullptr ? deviceId : "";
    if (id.empty()) {
        // Without an id the library chooses, as the listing shows the bus: a
        // camera in camera mode is walked as when it is named, which
        // depthai-core (for which it is booted, in use) would skip.
        std::string refusal;
        id = firstOpenableCamera(refusal);
        if (!refusal.empty()) {
            id = cameraLeftBooted();
            if (!id.empty()) refusal.clear();
        }
        if (!refusal.empty()) {
            watcher.requestStop();
            setError(refusal);
            return nullptr;
        }
        if (id.empty()) {
            // Nothing listed: depthai-core chooses (and waits for) the camera.
            auto device = connectDevice();
            watcher.requestStop();
            return device;
        }
        bootLog("camera " + id + " chosen: the first listed that can be opened");
    }

    // A camera this process closed moments ago is resetting and off the bus;
    // wait (bounded) for it to come back before looking for it.
    std::vector<dai::DeviceInfo> returned;
    const bool cameBack = waitForReturnAfterClose(id, &returned);
    dai::DeviceInfo booted;
    std::string why;  // why the walk did not happen or did not finish
    // A camera listed with the id in another state is not in camera mode
    // and will not be by waiting: the search by id takes it at once.
    // The wait's own enumeration, when it had to wait, is the lookup's first.
    const LookupResult cameraMode =
        lookUpDevice(X_LINK_BOOTED, id, booted, kCameraModeLookupSeconds, true, cameBack ? &returned : nullptr);
    if (cameraMode == LookupResult::ListedInAnotherState && deviceStateInfo(booted.state) == nullptr) {
        // Listed only in a state outside the table: not a camera this
        // library opens (the listing shows it not openable), and not one to
        // hand to depthai-core.
        watcher.requestStop();
        setError("device not found: " + id);
        return nullptr;
    }
    if (cameraMode == LookupResult::ListedInAnotherState) {
        // Listed in a state depthai-core boots or connects to: the lookup's
        // own enumeration is the search by id.
        bootLog("target: mxid " + id + " \xC2\xB7 resetting VPU, uploading firmware over XLink");
        auto device = connectDevice(booted);
        watcher.requestStop();
        return device;
    }
    if (cameraMode == LookupResult::Found) {
        // A camera that came back in camera mode was recognised by the
        // wait's own probe, on the listing the lookup took.
        const bool probed = cameBack && std::any_of(returned.begin(), returned.end(), [&](const dai::DeviceInfo& d) {
                                return d.getMxId() == id && d.state == X_LINK_BOOTED;
                            });
        // Booted with depthai firmware: whoever booted it holds it, or held
        // it until its process ended (its claim went with it).
        const bool stock = probed || looksLikeStockR5(id);
        const CameraClaim claim = stock ? CameraClaim::Unknown : probeCameraClaim(id);
        if (claim == CameraClaim::InUse) {
            // Its process's session would break if this one took it over.
            watcher.requestStop();
            bootLog(inUseText(id));
            setError(inUseText(id));
            return nullptr;
        }
        if (claim == CameraClaim::Free && !afterReset) {
            // Its watchdog resets it once the keepalives have stopped; it
            // then comes back in its power-on state and is walked as usual.
            bootLog(leftBootedText(id));
            if (waitForWatchdogReset(id)) return connectTarget(id.c_str(), watcher, closer, true);
            why = "camera " + id + " was left booted and did not reset within " +
                  std::to_string(static_cast<int>(kLeftBootedResetSeconds)) + " s (power-cycle it)";
            setError(why);
        } else if (!stock) {
            why = "device " + id + " is booted but does not look like stock R5 firmware; refusing to reboot it";
            setError(why);
        } else {
            dai::DeviceInfo inRomBoot;
            if (walkToRomBoot(id, booted, inRomBoot, why, closer)) {
                bootLog("target: legacy R5 - booting firmware into VPU RAM");
                auto device = connectDevice(inRomBoot);
                watcher.requestStop();
                return device;
            }
        }
    }

    // Search by id among the devices depthai-core can boot or connect to.
    for (const dai::DeviceInfo& info : dai::DeviceBase::getAllAvailableDevices()) {
        if (info.getMxId() != id) continue;
        bootLog("target: mxid " + id + " \xC2\xB7 resetting VPU, uploading firmware over XLink");
        auto device = connectDevice(info);
        watcher.requestStop();
        return device;
    }
    watcher.requestStop();
    // The walk's own reason is the telling one; the search's says only that
    // nothing answered to the id afterwards.
    setError("device not found: " + id + (why.empty() ? "" : " (" + why + ")"));
    return nullptr;
}

// Phase D: fill the record and start the session threads. A cold open
// brings a fresh device (its queues and details are read here); a warm
// reopen brings the whole connection. On failure everything that exists is
// released the way lirra_close does it.
LirraDeviceHandle* startSession(WarmConnection connection, const WarmKey& key, std::int64_t freshAfterNs,
                                lirra_frame_callback onFrame, void* user) {
    const bool warm = connection.videoQueue != nullptr;
    auto handle = std::make_unique<LirraDeviceHandle>();
    handle->sensorWidth = connection.sensorWidth;
    handle->sensorHeight = connection.sensorHeight;
    handle->device = std::move(connection.device);
    handle->warmKey = key;
    handle->freshAfterNs = freshAfterNs;
    try {
        if (warm) {
            handle->videoQueue = std::move(connection.videoQueue);
            handle->controlQueue = std::move(connection.controlQueue);
            handle->mxid = connection.mxid;
            handle->usbSpeed = connection.usbSpeed;
            handle->sensorName = connection.sensorName;
            handle->transport = connection.transport;
        } else {
            handle->videoQueue = handle->device->getOutputQueue("video", 1, false);
            handle->controlQueue = handle->device->getInputQueue("control");
            handle->mxid = handle->device->getDeviceInfo().getMxId();
            handle->usbSpeed = static_cast<std::int32_t>(handle->device->getUsbSpeed());
            const auto sensors = handle->device->getCameraSensorNames();
            if (!sensors.empty()) handle->sensorName = sensors.begin()->second;
            handle->transport = connection.transport;
        }
        // Every open that succeeds reports its connection, a warm one with
        // the values its first open read.
        bootLog(std::string("XLink handshake ok \xC2\xB7 ") + usbSpeedText(handle->usbSpeed));
        bootLog("sensor: " + handle->sensorName + " \xC2\xB7 streams open: video (" +
                (handle->transport == Transport::Mjpeg ? "MJPEG, decoded to NV12" : "NV12") + "), control");
        if (handle->transport == Transport::Mjpeg) handle->decoder = std::make_unique<JpegFrameDecoder>();
        // Runs on depthai-core's reader thread after each frame is queued:
        // counts it in and wakes the frame pump.
        handle->videoCallbackId = handle->videoQueue->addCallback([signal = handle->frameSignal] {
            {
                std::lock_guard<std::mutex> lock(signal->mutex);
                ++signal->arrivals;
            }
            signal->wake.notify_one();
        });
        handle->onFrame = onFrame;
        handle->user = user;

        // The record is complete before either thread starts.
        handle->running.store(true, std::memory_order_release);
        try {
            handle->controlThread = std::thread([h = handle.get()] {
                nameThisThread("lirra-controls");
                runControlWorker(h);
            });
            handle->frameThread = std::thread([h = handle.get()] {
                nameThisThread("lirra-frames");
                runFramePump(h);
            });
            handle->threadsStarted = true;
        } catch (const std::system_error& e) {
            releaseSession(handle.release());
            setError(threadFailureText(e));
            return nullptr;
        }
    } catch (const std::exception& e) {
        releaseSession(handle.release());
        setError(e.what());
        return nullptr;
    }
    return handle.release();
}

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes a warm connection back: empties the "video" queue of what the camera
// sent before its sensor stopped, restarts the sensor and starts a session
// on the same connection. On failure (the link fell while it was warm) the
// connection has been closed, the reason recorded, and nullopt tells the
// caller to open the camera cold; otherwise the session or null (its start
// failed, the reason recorded).
std::optional<LirraDeviceHandle*> reopenWarm(WarmConnection& warm, const WarmKey& key, lirra_frame_callback onFrame,
                                             void* user) {
    const auto keptMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - warm.parkedAt);
    bootLog("reopening the warm camera " + warm.mxid + " (closed " + std::to_string(keptMs.count()) +
            " ms ago) - restarting its sensor");
    std::int64_t freshAfter = 0;
    try {
        while (warm.videoQueue->tryGet() != nullptr) {
        }
        // Frames stamped before the restart request are the old session's.
        freshAfter = steadyNowNs();
        dai::CameraControl start;
        start.setStartStreaming();
        warm.controlQueue->send(start);
    } catch (const std::exception& e) {
        setError(std::string("warm camera lost: ") + e.what());
        bootLog(std::string("warm camera lost: ") + e.what() + " - opening it again");
        closeConnection(std::move(warm));
        return std::nullopt;
    }
    return startSession(std::move(warm), key, freshAfter, onFrame, user);
}

}  // namespace

const char* usbSpeedText(std::int32_t speed) {
    if (speed >= static_cast<std::int32_t>(dai::UsbSpeed::SUPER_PLUS)) return "SuperSpeed+ (10 Gbps)";
    if (speed == static_cast<std::int32_t>(dai::UsbSpeed::SUPER)) return "SuperSpeed (5 Gbps)";
    if (speed == static_cast<std::int32_t>(dai::UsbSpeed::HIGH)) return "High Speed (480 Mbps)";
    if (speed == static_cast<std::int32_t>(dai::UsbSpeed::FULL)) return "Full Speed (12 Mbps)";
    if (speed == static_cast<std::int32_t>(dai::UsbSpeed::LOW)) return "Low Speed (1.5 Mbps)";
    return "unknown USB speed";
}

}  // namespace lirra

extern "C" LIRRA_API LirraDeviceHandle* lirra_open(const char* device_id, const lirra_open_options* options,
                                                   lirra_frame_callback on_frame, void* user) {
    using namespace lirra;
    // The open logs its progress, which takes the boot-log lock that the
    // callback's own thread already holds.
    if (insideBootLogCallback()) {
        setError(kCalledFromBootLogCallback);
        return nullptr;
    }
    // The host's objects behind on_frame and user exist now: the callbacks
    // are switched off before their exit-time destruction.
    armQuietExit();
    try {
        // A camera kept warm by an earlier lirra_close with the same options
        // is taken back; any other warm connection is closed.
        const WarmKey key = warmKeyOf(*options);
        std::optional<WarmConnection> warm = takeWarm(device_id != nullptr ? device_id : "", key);
        BuiltPipeline built = buildPipeline(*options, !warm.has_value());
        if (warm) {
            warm->sensorWidth = built.camera->getResolutionWidth();
            warm->sensorHeight = built.camera->getResolutionHeight();
            // Without a result the warm link was gone: the camera resets,
            // and the cold open below waits for it.
            if (const auto handle = reopenWarm(*warm, key, on_frame, user)) return *handle;
        }
        // A camera whose close is still running would be found mid-reset:
        // wait for that close (bounded, logged) before looking for it.
        waitForPendingCloses(device_id != nullptr ? device_id : "");
        // Declared in this scope so that a failure escaping the boot steps
        // joins the watcher and the closer (during unwinding) before it is
        // recorded. Once the device is constructed the watcher is only asked
        // to stop; its last poll ends while the session starts, and the
        // scope's end joins it, then the closer, before lirra_open returns.
        BootloaderCloser closer;
        std::optional<BootWatcher> watcher;
        try {
            watcher.emplace();
        } catch (const std::system_error& e) {
            setError(threadFailureText(e));
            return nullptr;
        }
        std::unique_ptr<dai::Device> device = connectTarget(device_id, *watcher, closer);
        if (!device) return nullptr;
        WarmConnection fresh;
        // A pipeline that does not start closes the device (its destructor,
        // as depthai-core's own constructors close it) and fails the open.
        fresh.transport = startPipelineOverLink(*device, built, *options);
        fresh.device = std::move(device);
        fresh.sensorWidth = built.camera->getResolutionWidth();
        fresh.sensorHeight = built.camera->getResolutionHeight();
        return startSession(std::move(fresh), key, 0, on_frame, user);
    } catch (const std::exception& e) {
        setError(e.what());
        return nullptr;
    } catch (...) {
        setError("open failed");
        return nullptr;
    }
}

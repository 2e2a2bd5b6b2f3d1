// Scenario-driven cameras on the emulated USB bus (see EmulatedCameras.hpp).
#include "lirra/usbemu/EmulatedCameras.hpp"

#include "BootedFirmware.hpp"
#include "CameraFirmware.hpp"
#include "UsbDevfsHandler.hpp"
#include "lirra/usbemu/EmulatedUsbBus.hpp"

#include <lirra/scenario/ScenarioFormat.hpp>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace lirra::usbemu {

CameraState cameraState(lirra::scenario::State state)
{
    using lirra::scenario::State;
    switch (state) {
    case State::CameraMode: return CameraState::CameraMode;
    case State::Booted: return CameraState::Booted;
    case State::Bootloader: return CameraState::Bootloader;
    case State::Unbooted: return CameraState::RomBoot;
    case State::FlashBooted: return CameraState::FlashBooted;
    }
    return CameraState::CameraMode;
}

std::optional<CameraState> cameraStateNamed(const std::string& text)
{
    const auto state = lirra::scenario::stateNamed(text);
    return state ? std::optional<CameraState>(cameraState(*state)) : std::nullopt;
}

UsbDeviceDescription cameraDevice(CameraState state, const std::string& port, const std::string& mxid,
                                  lirra::scenario::UsbSpeed link)
{
    UsbDeviceDescription device;
    device.port = port;
    device.speed = link;
    device.superSpeedCapable = true;
    device.serialNumber = mxid;
    device.bulkEndpoints = true;
    device.interfaces = {{kVendorClass}};
    switch (state) {
    case CameraState::CameraMode:
        device.productId = 0xF63B;
        device.interfaces = {{kVideoClass}, {kAudioClass}};
        device.bulkEndpoints = false;
        break;
    case CameraState::Booted: device.productId = 0xF63B; break;
    case CameraState::Bootloader: device.productId = 0xF63C; break;
    case CameraState::RomBoot:
        device.productId = 0x2485;
        device.serialNumber.reset();
        device.speed = lirra::scenario::UsbSpeed::High;
        device.superSpeedCapable = false;
        break;
    case CameraState::FlashBooted: device.productId = 0xF63D; break;
    }
    return device;
}

std::vector<EmulatedCamera> readScenarioCameras(const std::string& path)
{
    std::optional<std::string> text =
        path.empty() ? std::string(lirra::scenario::builtInScenario()) : lirra::scenario::readTextFile(path);
    if (!text) throw std::runtime_error("cannot read scenario file '" + path + "'");
    lirra::scenario::Scenario scenario;
    try {
        scenario = lirra::scenario::parseScenario(*text);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error("bad scenario file '" + path + "': " + e.what());
    }
    const auto scaled = [&scenario](double ms) { return static_cast<int>(ms * scenario.timeScale + 0.5); };
    std::vector<EmulatedCamera> cameras;
    for (const lirra::scenario::Camera& entry : scenario.cameras) {
        EmulatedCamera camera;
        camera.mxid = entry.mxid;
        // The port is what follows the bus number in the name ("1.3": port 3).
        const auto dot = entry.name.find('.');
        camera.port = dot == std::string::npos ? entry.name : entry.name.substr(dot + 1);
        if (camera.port.empty()) camera.port = "1";
        camera.state = cameraState(entry.state);
        camera.offBusMs = scaled(entry.offBusMs);
        camera.bootMs = scaled(entry.bootMs);
        camera.staysInCameraMode = entry.faults.staysInCameraMode;
        camera.jumpFails = entry.faults.jumpFails.has_value();
        camera.staysInBootloader = entry.faults.staysInBootloader;
        camera.romBootFails = entry.faults.romBootFails.has_value();
        camera.uploadFails = entry.faults.uploadFails.has_value();
        camera.sensor = entry.sensor;
        switch (entry.usbSpeed) {
        case lirra::scenario::UsbSpeed::High: camera.usbSpeed = 3; break;
        case lirra::scenario::UsbSpeed::Super: camera.usbSpeed = 4; break;
        case lirra::scenario::UsbSpeed::SuperPlus: camera.usbSpeed = 5; break;
        }
        camera.latencyMs = entry.latencyMs;
        camera.lostAfterFrames = entry.faults.lostAfterFrames.value_or(-1);
        camera.stallsAfterFrames = entry.faults.stallsAfterFrames.value_or(-1);
        camera.sendFailsAfter = entry.faults.sendFailsAfter.value_or(-1);
        cameras.push_back(camera);
    }
    return cameras;
}

struct EmulatedCameras::Impl {
    // One pending change: camera `index` leaves now and comes back in
    // `next` after `delay`.
    struct Change {
        std::size_t index;
        std::uint64_t generation;  // the device that asked; stale ones are dropped
        CameraState next;
        std::chrono::milliseconds delay;
        bool abrupt = false;                                  // leaves at once, without finishing what it was sending
        std::optional<lirra::scenario::UsbSpeed> speedLimit;  // ImageAccepted: the booted camera's limit
        // An accepted image's board configuration: the watchdog the booted
        // firmware runs with.
        std::optional<firmware::BoardWatchdog> board;
    };

    // The speed camera `index` enumerates at in its state. Caller holds mutex.
    lirra::scenario::UsbSpeed linkSpeed(std::size_t index) const
    {
        const EmulatedCamera& camera = cameras[index];
        lirra::scenario::UsbSpeed speed =
            lirra::scenario::speedOfCode(camera.usbSpeed).value_or(lirra::scenario::UsbSpeed::Super);
        if (camera.state == CameraState::Booted && speedLimits[index])
            speed = lirra::scenario::slower(speed, *speedLimits[index]);
        return speed;
    }

    // Lock rule: `mutex` is never held while waiting for `eventsMutex`'s
    // condition, and the testbed's worker thread (onEvent) takes only
    // `eventsMutex`, never while the bus thread holds it across a bus call.
    mutable std::mutex mutex;  // cameras, usbIds, generations, reenumerations
    std::vector<EmulatedCamera> cameras;
    std::vector<CameraState> initialStates;                            // where a camera reboots to after a reset
    std::vector<int> usbIds;                                           // -1: off the bus
    std::vector<std::uint64_t> generations;                            // bumped on every add
    std::vector<std::shared_ptr<detail::DeviceBehaviour>> behaviours;  // of the devices on the bus
    // The host's USB speed limit from the board configuration of the image
    // a camera booted; gone when the camera reboots what it booted at first.
    std::vector<std::optional<lirra::scenario::UsbSpeed>> speedLimits;
    std::vector<firmware::BoardWatchdog> watchdogs;  // of the image each camera booted last
    int reenumerations = 0;
    std::mutex eventsMutex;  // changes, stopping
    std::condition_variable wake;
    std::deque<Change> changes;
    bool stopping = false;
    std::thread thread;  // runs run(); joined by the destructor
    // Last, so it goes first: its testbed's worker thread, which calls the
    // behaviours' onEvent, stops while everything above still exists.
    EmulatedUsbBus bus;

    // The firmware of a booted camera, its frames handed to the host
    // through the device's own delivery, its lost link reported as any
    // other event of the device.
    static std::unique_ptr<CameraFirmware> bootedFirmware(const EmulatedCamera& camera, lirra::scenario::UsbSpeed speed,
                                                          const firmware::BoardWatchdog& watchdog,
                                                          detail::DeviceBehaviour& behaviour)
    {
        BootedCameraSettings settings;
        settings.watchdogMs = watchdog.timeoutMs.value_or(firmware::kDefaultWatchdogMs);
        settings.watchdogInitialDelayMs = watchdog.initialDelayMs;
        settings.mxid = camera.mxid;
        settings.sensorName = camera.sensor;
        settings.usbSpeed = lirra::scenario::speedCode(speed);
        settings.latencyMs = camera.latencyMs;
        settings.lostAfterFrames = camera.lostAfterFrames;
        settings.stallsAfterFrames = camera.stallsAfterFrames;
        settings.sendFailsAfter = camera.sendFailsAfter;
        auto firmware = std::make_unique<BootedFirmware>(settings);
        // The behaviour owns the firmware, so it outlives these calls.
        detail::DeviceBehaviour* owner = &behaviour;
        firmware->connect([owner](const std::function<void()>& work) { return owner->deliver && owner->deliver(work); },
                          [owner](FirmwareEvent event) {
                              if (owner->onEvent) owner->onEvent(event);
                          });
        return firmware;
    }

    // Stops the firmware's own threads (no lock held by the caller).
    static void stopFirmware(const std::shared_ptr<detail::DeviceBehaviour>& behaviour)
    {
        if (behaviour && behaviour->firmware) behaviour->firmware->stop();
    }

    std::shared_ptr<detail::DeviceBehaviour> behaviourFor(std::size_t index, std::uint64_t generation)
    {
        const EmulatedCamera& camera = cameras[index];
        auto behaviour = std::make_shared<detail::DeviceBehaviour>();
        switch (camera.state) {
        case CameraState::CameraMode:
            behaviour->answersJump = !camera.jumpFails;
            behaviour->obeysJump = !camera.staysInCameraMode;
            break;
        case CameraState::Bootloader:
        case CameraState::FlashBooted:
            behaviour->firmware = std::make_unique<BootloaderFirmware>(camera.staysInBootloader, camera.romBootFails);
            break;
        case CameraState::RomBoot:
            behaviour->firmware = std::make_unique<RomBootFirmware>(camera.mxid, !camera.uploadFails);
            break;
        case CameraState::Booted:
            behaviour->firmware = bootedFirmware(camera, linkSpeed(index), watchdogs[index], *behaviour);
            break;
        }
        // Called on the testbed's worker thread (or the booted camera's
        // frame thread): only queue the change.
        const CameraState now = camera.state;
        const CameraState initial = initialStates[index];
        const auto offBus = std::chrono::milliseconds(camera.offBusMs);
        const auto boot = std::chrono::milliseconds(camera.bootMs);
        // The behaviour owns this function, so it outlives its calls.
        detail::DeviceBehaviour* owner = behaviour.get();
        behaviour->onEvent = [this, owner, index, generation, now, initial, offBus, boot](FirmwareEvent event) {
            Change change{index, generation, now, offBus, false, std::nullopt, std::nullopt};
            switch (event) {
            case FirmwareEvent::JumpToBootloader: change.next = CameraState::Bootloader; break;
            case FirmwareEvent::JumpToRomBoot: change.next = CameraState::RomBoot; break;
            case FirmwareEvent::ImageAccepted:
                change.next = CameraState::Booted;
                change.delay = boot;
                // Written on this (the worker) thread, under the device's
                // lock, when the image's first transfer came.
                if (const auto header = owner->firmware ? owner->firmware->uploadedBoard() : std::nullopt) {
                    change.board = header->watchdog;
                    change.speedLimit = lirra::scenario::speedOfCode(header->maxUsbSpeed);
                }
                break;
            case FirmwareEvent::Reset:
                // Firmware in RAM is gone after a reset: the camera boots
                // what it booted at first (its flash, or its ROM).
                if (now == CameraState::Booted) change.next = initial;
                break;
            case FirmwareEvent::LinkLost:
            case FirmwareEvent::WatchdogReset:
                // Power-on state: a first-generation camera boots its
                // flash (camera mode) again, others what they started in.
                change.next = now == CameraState::Booted ? initial : now;
                change.abrupt = true;
                break;
            case FirmwareEvent::None: return;
            }
            std::lock_guard<std::mutex> lock(eventsMutex);
            changes.push_back(change);
            wake.notify_all();
        };
        return behaviour;
    }

    // Caller holds mutex.
    void plugIn(std::size_t index)
    {
        const EmulatedCamera& camera = cameras[index];
        UsbDeviceDescription device = cameraDevice(camera.state, camera.port, camera.mxid, linkSpeed(index));
        // A camera the scenario starts booted was booted by a process of
        // its own, which holds it for as long as the scenario runs.
        device.claimedElsewhere = camera.state == CameraState::Booted && initialStates[index] == CameraState::Booted;
        const std::uint64_t generation = ++generations[index];
        behaviours[index] = behaviourFor(index, generation);
        usbIds[index] = bus.add(device, behaviours[index]);
    }

    // A camera answers before it leaves (the acknowledgement of the
    // request that sends it away): waits, bounded, until the host has read
    // what its firmware had to send.
    void waitUntilSent(std::size_t index)
    {
        std::shared_ptr<detail::DeviceBehaviour> behaviour;
        {
            std::lock_guard<std::mutex> lock(mutex);
            behaviour = behaviours[index];
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (behaviour && behaviour->unsent > 0 && std::chrono::steady_clock::now() < deadline) {
            std::unique_lock<std::mutex> lock(eventsMutex);
            if (wake.wait_for(lock, std::chrono::milliseconds(1), [&] { return stopping; })) return;
        }
    }

    // The bus thread: carries out the changes the cameras asked for, one
    // at a time, in order.
    void run()
    {
        for (;;) {
            Change change{};
            {
                std::unique_lock<std::mutex> lock(eventsMutex);
                wake.wait(lock, [&] { return stopping || !changes.empty(); });
                if (stopping) return;
                change = changes.front();
                changes.pop_front();
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (change.generation != generations[change.index] || usbIds[change.index] < 0)
                    continue;  // a device that has left already asked for this
            }
            if (!change.abrupt) waitUntilSent(change.index);
            std::shared_ptr<detail::DeviceBehaviour> leaving;
            {
                std::lock_guard<std::mutex> lock(mutex);
                leaving = behaviours[change.index];
            }
            stopFirmware(leaving);
            {
                std::lock_guard<std::mutex> lock(mutex);
                bus.remove(usbIds[change.index]);
                usbIds[change.index] = -1;
                cameras[change.index].state = change.next;
                // Only an accepted image brings a limit; any other change
                // leaves the camera running no uploaded image.
                speedLimits[change.index] = change.speedLimit;
                if (change.next == CameraState::Booted)
                    watchdogs[change.index] = change.board.value_or(firmware::BoardWatchdog{});
            }
            {
                std::unique_lock<std::mutex> lock(eventsMutex);
                if (wake.wait_for(lock, change.delay, [&] { return stopping; })) return;
            }
            std::lock_guard<std::mutex> lock(mutex);
            plugIn(change.index);
            ++reenumerations;
        }
    }
};

EmulatedCameras::EmulatedCameras(const std::vector<EmulatedCamera>& cameras) : impl_(std::make_unique<Impl>())
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->cameras = cameras;
    for (const EmulatedCamera& camera : cameras)
        impl_->initialStates.push_back(camera.state);
    impl_->usbIds.assign(cameras.size(), -1);
    impl_->generations.assign(cameras.size(), 0);
    impl_->behaviours.resize(cameras.size());
    impl_->speedLimits.resize(cameras.size());
    impl_->watchdogs.resize(cameras.size());
    for (std::size_t i = 0; i < cameras.size(); ++i)
        impl_->plugIn(i);
    impl_->thread = std::thread([this] { impl_->run(); });
    // Named, as the frame threads are, so that a look at the process tells
    // the emulated cameras' threads from the host's; named here, so that it
    // has its name once the cameras are on the bus.
    pthread_setname_np(impl_->thread.native_handle(), "usbemu-bus");
}

EmulatedCameras::~EmulatedCameras()
{
    {
        std::lock_guard<std::mutex> lock(impl_->eventsMutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->thread.join();
    // A booted camera's frame thread delivers through the bus: it stops
    // before the bus goes.
    std::vector<std::shared_ptr<detail::DeviceBehaviour>> behaviours;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        behaviours = impl_->behaviours;
    }
    for (const auto& behaviour : behaviours)
        Impl::stopFirmware(behaviour);
    // Then Impl goes, the bus (and with it the testbed) first.
}

std::vector<CameraState> EmulatedCameras::states() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<CameraState> out;
    for (const auto& camera : impl_->cameras)
        out.push_back(camera.state);
    return out;
}

int EmulatedCameras::reenumerations() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->reenumerations;
}

}  // namespace lirra::usbemu

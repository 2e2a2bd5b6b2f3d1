// The session behind a dai::DeviceBase: one device connection to a
// simulated camera, its running pipeline and its stream thread.
//
// Threads: the constructors, RPCs and close() run on callers' threads. A
// running pipeline with a colour camera has one stream thread that renders
// frames at the pipeline's rate and pushes them to the output queues after
// the camera's latency. Input-queue messages reach the session on the
// queue's writer thread (through the queue's sink).
//
// Locks: DeviceBase::Impl::mutex (the session lock) guards the session's
// camera (lirra::camera::Camera), stream state and counters. Order: the
// session lock may be held while taking the bus lock, never the other way
// round; no queue lock is taken while holding either (pushes and closes
// happen after releasing them).
//
// Shutdown order (close), depthai-core v2.32's: stop and join the stream
// thread, wait for a crash dump when the link had failed (up to the
// crash-dump timeout, unless DEPTHAI_CRASHDUMP_TIMEOUT is 0), reset the link
// (the camera then reboots into the state it started in; every reader's
// read ends), for a connection that uploaded the firmware search by MX id
// until the camera is listed again in any state (up to 5 s), wait out the
// joins of the connection's watchdog and link monitor, then close the
// queues with an empty message.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/PipelineInspector.hpp"
#include "api/Queues.hpp"
#include "depthai/device/DeviceBase.hpp"
#include "lirra/camera/Camera.hpp"
#include "world/Bus.hpp"

namespace dai {

using lirra::sim::detail::Bus;
using lirra::sim::detail::Camera;
using lirra::sim::detail::SteadyClock;

// Thrown by close() for closeFails = true: deliberately outside the standard
// exception family.
struct SimulatedCloseFailure {
    const char* what = "simulated close failure";
};

// "Device already closed or disconnected"
[[noreturn]] void throwClosed();

struct DeviceBase::Impl {
    std::shared_ptr<Camera> cam;
    DeviceInfo info;
    UsbSpeed speed = UsbSpeed::UNKNOWN;
    SteadyClock::time_point bootTime = SteadyClock::now();  // the connection's start
    bool uploadedFirmware = false;                          // set once by the constructor: close() then looks for the camera again

    std::mutex mutex;  // the session lock
    std::condition_variable streamWake;
    bool closed = false;
    bool linkLost = false;
    std::optional<SteadyClock::time_point> linkDownAt;  // when the link failed
    bool holdsCamera = true;                            // guarded by the bus lock: cam->connected is ours
    bool pipelineRunning = false;
    bool stopStream = false;
    // A stalled camera takes nothing: its input sinks wait (on streamWake)
    // until the connection closes or the link falls, as a real camera's OUT
    // transfers stay pending until the link is reset.
    bool stalled = false;
    long long sendCount = 0;
    lirra::camera::Camera camera;  // what the camera does with the controls and the light
    std::thread streamThread;

    std::vector<std::pair<std::string, std::shared_ptr<DataOutputQueue::Impl>>> outs;
    std::vector<std::pair<std::string, std::shared_ptr<DataInputQueue::Impl>>> ins;

    // Gives the camera up: it is no longer connected and, when 'reboot',
    // resets into the state it started in (off the bus meanwhile). Only the
    // first call acts. Caller holds the bus lock.
    void releaseCamera(Bus& bus, bool reboot);

    // Link failure: the queues close with the communication-exception text
    // and the camera, its watchdog no longer fed, resets. Called without the
    // session lock.
    void dropLink();

    // The stream thread (DeviceStream.cpp).
    void streamLoop(PipelineInspector::CameraDesc camDesc, std::vector<std::shared_ptr<DataOutputQueue::Impl>> videoOuts);
};

}  // namespace dai

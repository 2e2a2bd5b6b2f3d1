// dai::DeviceBase with a connection: the pipeline start (streams, the
// input sinks, the stream thread), the RPCs and close.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "api/CameraMessages.hpp"
#include "api/DeviceSession.hpp"
#include "world/Boot.hpp"
#include "world/LinkThreads.hpp"
#include "depthai-shared/datatype/RawCameraControl.hpp"
#include "depthai/pipeline/datatype/CameraControl.hpp"
#include "depthai/pipeline/datatype/ImgFrame.hpp"

namespace dai {

using namespace lirra::sim::detail;

DeviceBase::~DeviceBase() {
    try {
        close();
    } catch(...) {
        // A destructor must not throw; close() released everything first.
    }
}

// ---------------------------------------------------------------------------
// Pipeline

bool DeviceBase::isPipelineRunning() {
    std::lock_guard<std::mutex> lock(pimpl->mutex);
    return pimpl->pipelineRunning;
}

bool DeviceBase::startPipeline(const Pipeline& pipeline) {
    {
        std::lock_guard<std::mutex> lock(pimpl->mutex);
        if(pimpl->closed) throwClosed();
        if(pimpl->pipelineRunning) return false;
    }
    return startPipelineImpl(pipeline);
}

namespace {

// The camera's ISP only scales down, with numerator 1..16 and denominator
// 1..32 on each axis; 0/0 means no scaling.
void checkIspScale(const ColorCameraProperties::IspScale& s) {
    auto axisOk = [](int num, int den) { return (num == 0 && den == 0) || (num >= 1 && num <= 16 && den >= 1 && den <= 32 && num <= den); };
    if(axisOk(s.horizNumerator, s.horizDenominator) && axisOk(s.vertNumerator, s.vertDenominator)) return;
    std::string scale = std::to_string(s.horizNumerator) + "/" + std::to_string(s.horizDenominator);
    if(s.vertNumerator != s.horizNumerator || s.vertDenominator != s.horizDenominator) {
        scale += " x " + std::to_string(s.vertNumerator) + "/" + std::to_string(s.vertDenominator);
    }
    throw std::runtime_error("ColorCamera: ISP scale " + scale +
                             " is not supported (the ISP only scales down: numerator 1..16, denominator 1..32, numerator <= denominator)");
}

// The simulated camera's encoder makes MJPEG on its bitstream output only
// (the real one also H.264/H.265, and EncodedFrame messages on "out").
void checkEncoder(const PipelineInspector::EncoderDesc& e) {
    if(e.props.profile != VideoEncoderProperties::Profile::MJPEG) {
        throw std::runtime_error("VideoEncoder: profile " + std::to_string(static_cast<int>(e.props.profile)) + " is not simulated (MJPEG only)");
    }
    if(e.outLinked) throw std::runtime_error("VideoEncoder: the 'out' output is not simulated (link 'bitstream')");
    if(e.props.quality < 0 || e.props.quality > 100) throw std::runtime_error("VideoEncoder: quality " + std::to_string(e.props.quality) + " is not 0..100");
}

}  // namespace

bool DeviceBase::startPipelineImpl(const Pipeline& pipeline) {
    // The device takes the pipeline serialised (the library form); a
    // pipeline that cannot be serialised does not start.
    {
        PipelineSchema schema;
        Assets assets;
        std::vector<std::uint8_t> storage;
        pipeline.serialize(schema, assets, storage);
    }
    const auto desc = PipelineInspector::describe(pipeline);
    if(desc.camera) checkIspScale(desc.camera->props.ispScale);
    if(desc.camera && desc.camera->encoder) checkEncoder(*desc.camera->encoder);
    Impl& s = *pimpl;
    std::vector<std::shared_ptr<DataOutputQueue::Impl>> videoOuts;
    // What the camera was asked for, for the tests (the bus lock before
    // and apart from the session's, which is held below).
    {
        const auto settings = lirra::sim::describePipeline(pipeline);
        Bus& bus = Bus::instance();
        std::lock_guard<std::mutex> busLock(bus.mutex);
        if(s.cam) s.cam->startedPipeline = settings;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    if(s.closed) throwClosed();
    if(s.pipelineRunning) return false;
    for(const auto& o : desc.outs) {
        auto q = std::make_shared<DataOutputQueue::Impl>(o.name);
        q->start();
        s.outs.emplace_back(o.name, q);
        if(o.fromCameraVideo) videoOuts.push_back(q);
    }
    std::weak_ptr<Impl> weak = pimpl;
    for(const auto& i : desc.ins) {
        auto q = std::make_shared<DataInputQueue::Impl>(i.name, i.maxDataSize);
        const bool toCamera = i.toCameraControl;
        std::vector<std::shared_ptr<DataOutputQueue::Impl>> loops;
        for(const auto& name : i.loopsTo) {
            for(auto& o : s.outs) {
                if(o.first == name) loops.push_back(o.second);
            }
        }
        // Runs on the sending thread, under the queue's send lock.
        q->sink = [weak, toCamera, loops](const std::shared_ptr<RawBuffer>& raw) {
            auto session = weak.lock();
            if(!session) throw LinkLost{};
            auto cam = session->cam;
            std::optional<long long> failAfter;
            {
                Bus& bus = Bus::instance();
                std::lock_guard<std::mutex> busLock(bus.mutex);
                failAfter = cam->config.faults.sendFailsAfter;
            }
            auto control = std::dynamic_pointer_cast<RawCameraControl>(raw);
            std::optional<lirra::camera::ControlMessage> message;
            if(control && toCamera) message = toCameraMessage(*control);
            {
                std::unique_lock<std::mutex> sessionLock(session->mutex);
                // A stalled camera's writer waits here, as XLink's write
                // waits for a transfer the camera never completes.
                session->streamWake.wait(sessionLock, [&] { return !session->stalled || session->linkLost || session->closed; });
                if(session->linkLost || session->closed) throw LinkLost{};
                if(failAfter && session->sendCount >= *failAfter) throw LinkLost{};
                ++session->sendCount;
                if(message) session->camera.apply(*message);
            }
            // A start or stop of the sensor changes what the stream thread waits for.
            if(control && toCamera) session->streamWake.notify_all();
            if(control && toCamera) {
                lirra::sim::ControlMessage calls;
                for(const auto& call : control->setterCalls) calls.push_back(lirra::sim::ControlCommand{call.first, call.second});
                Bus& bus = Bus::instance();
                std::lock_guard<std::mutex> busLock(bus.mutex);
                cam->journal.push_back(std::move(calls));
            }
            // An XLinkIn linked straight to an XLinkOut hands the message back.
            for(auto& out : loops) {
                std::shared_ptr<ADatatype> msg;
                if(auto img = std::dynamic_pointer_cast<RawImgFrame>(raw)) {
                    msg = std::make_shared<ImgFrame>(img);
                } else if(control) {
                    msg = std::make_shared<CameraControl>(control);
                } else {
                    msg = std::make_shared<Buffer>(raw);
                }
                // Waits for room on the output link; a link that went down
                // meanwhile fails this write as XLink would.
                if(!out->write(msg, true)) throw LinkLost{};
            }
        };
        q->start();
        s.ins.emplace_back(i.name, q);
    }
    s.pipelineRunning = true;
    if(desc.camera) {
        s.stopStream = false;
        s.camera.setFormat(toStreamFormat(*desc.camera));
        Bus::instance().threadStarted();
        s.streamThread = std::thread([&s, camDesc = *desc.camera, videoOuts] { s.streamLoop(camDesc, videoOuts); });
    }
    return true;
}

// ---------------------------------------------------------------------------
// RPCs

std::string DeviceBase::getMxId() {
    if(isClosed()) throwClosed();
    return pimpl->info.mxid;
}

DeviceInfo DeviceBase::getDeviceInfo() const {
    return pimpl->info;
}

UsbSpeed DeviceBase::getUsbSpeed() {
    std::lock_guard<std::mutex> lock(pimpl->mutex);
    if(pimpl->closed) throwClosed();
    if(pimpl->linkLost) throw std::runtime_error(writeErrorText("__rpc_main"));
    return pimpl->speed;
}

std::vector<CameraBoardSocket> DeviceBase::getConnectedCameras() {
    std::lock_guard<std::mutex> lock(pimpl->mutex);
    if(pimpl->closed) throwClosed();
    if(pimpl->linkLost) throw std::runtime_error(writeErrorText("__rpc_main"));
    if(pimpl->cam->config.sensor.empty()) return {};
    return {CameraBoardSocket::CAM_A};
}

std::unordered_map<CameraBoardSocket, std::string> DeviceBase::getCameraSensorNames() {
    std::lock_guard<std::mutex> lock(pimpl->mutex);
    if(pimpl->closed) throwClosed();
    if(pimpl->linkLost) throw std::runtime_error(writeErrorText("__rpc_main"));
    if(pimpl->cam->config.sensor.empty()) return {};
    return {{CameraBoardSocket::CAM_A, pimpl->cam->config.sensor}};
}

// ---------------------------------------------------------------------------
// Close

bool DeviceBase::isClosed() const {
    if(!pimpl) return true;
    std::lock_guard<std::mutex> lock(pimpl->mutex);
    return pimpl->closed;
}

void DeviceBase::close() {
    if(!pimpl) return;
    {
        std::lock_guard<std::mutex> lock(pimpl->mutex);
        if(pimpl->closed) return;
    }
    closeImpl();
    Faults faults;
    {
        Bus& bus = Bus::instance();
        std::lock_guard<std::mutex> lock(bus.mutex);
        faults = pimpl->cam->config.faults;
    }
    if(faults.closeFailsText) throw std::runtime_error(*faults.closeFailsText);
    if(faults.closeFailsNonStd) throw SimulatedCloseFailure{};
}

namespace {

// DEFAULT_CRASHDUMP_TIMEOUT plus the USB watchdog, or env
// DEPTHAI_CRASHDUMP_TIMEOUT in seconds (0 disables the wait); scaled.
SteadyClock::duration crashDumpTimeout(const Bus& bus) {
    constexpr std::chrono::milliseconds kUsbWatchdog{1500};
    return bus.envTimeout("DEPTHAI_CRASHDUMP_TIMEOUT", std::chrono::seconds(1), DeviceBase::DEFAULT_CRASHDUMP_TIMEOUT + kUsbWatchdog);
}

}  // namespace

// device::XLINK_USB_WATCHDOG_TIMEOUT: the device connection's watchdog
// pings every 750 ms, its link monitor wakes every 1500 ms.
constexpr std::chrono::milliseconds kDeviceWatchdogTimeout{1500};
// How long close() looks for the camera by MX id after the reset.
constexpr std::chrono::seconds kRebootSearchTime{5};

void DeviceBase::closeImpl() {
    Impl& s = *pimpl;
    const auto closeBegan = SteadyClock::now();
    std::thread stream;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if(s.closed) return;
        s.closed = true;
        s.stopStream = true;
        stream = std::move(s.streamThread);
    }
    s.streamWake.notify_all();
    if(stream.joinable()) stream.join();
    bool crashed = false;
    std::optional<SteadyClock::time_point> linkDownAt;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        crashed = s.linkLost;
        linkDownAt = s.linkDownAt;
    }
    Bus& bus = Bus::instance();
    const std::string mxid = s.info.mxid;
    {
        std::unique_lock<std::mutex> lock(bus.mutex);
        const auto timeout = crashDumpTimeout(bus);
        if(crashed && timeout > SteadyClock::duration::zero()) {
            // The device did not answer the shutdown: look for it coming back
            // after its reset to fetch its crash dump, until it is listed
            // again in any state or the timeout passes.
            bus.noteCrashDumpWait();
            bus.waitUntil(lock, SteadyClock::now() + timeout, [&] { return bus.findByMxid(mxid) != nullptr; });
        }
        // The link reset; the camera reboots into the state it started in.
        // A link that failed earlier had already let the camera go.
        if(s.holdsCamera && s.cam->onBus) ++s.cam->deviceResets;
        s.releaseCamera(bus, true);
    }
    // The connection is gone: every reader's read ends now, so closing the
    // queues below (which joins their readers) never waits for a packet.
    for(auto& o : s.outs) o.second->endLink(false);
    SteadyClock::time_point joined;
    {
        std::unique_lock<std::mutex> lock(bus.mutex);
        // A connection that uploaded the firmware enumerates back to back
        // until the camera is listed again, in any state, or 5 s pass.
        if(s.uploadedFirmware) {
            searchRounds(
                bus, lock, bus.scaled(kRebootSearchTime), [&] { return bus.findByMxid(mxid) != nullptr; }, SteadyClock::duration::zero());
        }
        joined = linkThreadsJoined(bus, kDeviceWatchdogTimeout, std::chrono::milliseconds(0), s.bootTime, linkDownAt, closeBegan);
    }
    // The watchdog's and the link monitor's joins, without the bus lock.
    std::this_thread::sleep_until(joined);
    {
        std::unique_lock<std::mutex> lock(bus.mutex);
        bus.changed.wait(lock, [&bus] { return !bus.deviceClosesHeld; });
    }
    for(auto& o : s.outs) o.second->close();
    for(auto& i : s.ins) i.second->close();
}

}  // namespace dai

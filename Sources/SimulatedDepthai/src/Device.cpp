// Device connections: boot, pipeline start, the stream thread and close.
//
// Threads: the constructors, RPCs and close() run on callers' threads. A
// running pipeline with a colour camera has one stream thread that renders
// frames at the pipeline's rate and pushes them to the output queues after
// the camera's latency. Input-queue messages are applied on the sending
// thread (through the queue's sink).
//
// Locks: Session::mutex guards the session's controls, stream state and
// counters. Order: Session::mutex may be held while taking the bus lock,
// never the other way round; no queue lock is taken while holding either
// (pushes and closes happen after releasing them).
//
// Shutdown order (close): stop and join the stream thread, wait for a crash
// dump when the link had failed (up to the crash-dump timeout, unless
// DEPTHAI_CRASHDUMP_TIMEOUT is 0), drop the connection (the camera then
// reboots into the state it started in), close the queues with an empty
// message.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Boot.hpp"
#include "Bus.hpp"
#include "PipelineInspector.hpp"
#include "Queues.hpp"
#include "Renderer.hpp"
#include "depthai/device/Device.hpp"
#include "depthai/device/DeviceBase.hpp"
#include "depthai-shared/datatype/RawCameraControl.hpp"
#include "depthai/pipeline/datatype/CameraControl.hpp"
#include "depthai/pipeline/datatype/ImgFrame.hpp"

namespace lirra::sim::detail {

// What the camera does with the controls it received: the picture settings
// and the per-frame sensor metadata.
struct CameraModel {
    using Raw = dai::RawCameraControl;

    bool aeManual = false;
    std::uint32_t manualExpUs = 0;
    std::uint32_t manualIso = 0;
    int expComp = 0;
    bool aeLock = false;
    int lastExpUs = kReferenceExposureUs;
    int lastIso = kReferenceIso;
    // Metering: how much more light the automatic exposure wants than for
    // the whole frame (the exposure region's scene against the frame's).
    double metering = 1.0;
    int sensorWidth = 0;   // set by the stream thread: regions come in sensor pixels
    int sensorHeight = 0;
    // setStopStreaming / setStartStreaming: a stopped sensor captures
    // nothing and the frames still inside the camera are dropped, so no
    // frame leaves it until it is started again.
    bool sensorStopped = false;

    Raw::AutoFocusMode afMode = Raw::AutoFocusMode::CONTINUOUS_VIDEO;
    bool manualFocus = false;
    double lens = kSceneFocusLens;
    double lensTarget = kSceneFocusLens;
    int afFramesLeft = 0;
    double afSweepEnd = 0;  // far end of a running sweep, visited before lensTarget
    int lensLo = 0;
    int lensHi = 255;
    long long afTriggers = 0;

    bool wbManual = false;
    int wbK = 5000;
    Raw::AutoWhiteBalanceMode awbMode = Raw::AutoWhiteBalanceMode::AUTO;
    bool awbLock = false;
    int lastWb = kSceneLightK;

    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    int sharpness = 0;
    int lumaDenoise = 0;
    int chromaDenoise = 0;

    void apply(const Raw& c) {
        using C = Raw::Command;
        if(c.getCommand(C::STOP_STREAM)) sensorStopped = true;
        if(c.getCommand(C::START_STREAM)) sensorStopped = false;
        if(c.getCommand(C::AE_AUTO)) aeManual = false;
        if(c.getCommand(C::AE_MANUAL)) {
            aeManual = true;
            manualExpUs = c.expManual.exposureTimeUs;
            manualIso = c.expManual.sensitivityIso;
        }
        if(c.getCommand(C::EXPOSURE_COMPENSATION)) expComp = std::clamp<int>(c.expCompensation, -9, 9);
        if(c.getCommand(C::AE_LOCK)) aeLock = c.aeLockMode;
        if(c.getCommand(C::AE_REGION) && sensorWidth > 0 && sensorHeight > 0) {
            const auto& r = c.aeRegion;
            const double x0 = static_cast<double>(r.x) / sensorWidth, y0 = static_cast<double>(r.y) / sensorHeight;
            const double x1 = std::min(1.0, x0 + std::max(1, static_cast<int>(r.width)) / static_cast<double>(sensorWidth));
            const double y1 = std::min(1.0, y0 + std::max(1, static_cast<int>(r.height)) / static_cast<double>(sensorHeight));
            // A dark region asks for more light, a bright one for less.
            metering = std::clamp(sceneLight(0, 0, 1, 1) / std::max(1e-6, sceneLight(x0, y0, x1, y1)), 1.0 / 8, 8.0);
        }
        if(c.getCommand(C::AF_LENS_RANGE)) {
            lensLo = std::min(c.lensPosAutoInfinity, c.lensPosAutoMacro);
            lensHi = std::max(c.lensPosAutoInfinity, c.lensPosAutoMacro);
        }
        if(c.getCommand(C::AF_MODE)) {
            afMode = c.autoFocusMode;
            manualFocus = false;
        }
        if(c.getCommand(C::MOVE_LENS)) {
            manualFocus = true;
            lens = lensTarget = c.lensPosition;
            afFramesLeft = 0;
        }
        if(c.getCommand(C::MOVE_LENS_RAW)) {
            manualFocus = true;
            lens = lensTarget = std::clamp(static_cast<double>(c.lensPositionRaw), 0.0, 1.0) * 255.0;
            afFramesLeft = 0;
        }
        if(c.getCommand(C::AF_TRIGGER) && !manualFocus) {
            // A focus sweep inside the autofocus lens range: the lens runs
            // to the range end farther away, then back to the sharpest
            // position it passed, over a few frames.
            ++afTriggers;
            afSweepEnd = std::abs(lens - lensLo) > std::abs(lens - lensHi) ? lensLo : lensHi;
            lensTarget = std::clamp(kSceneFocusLens, lensLo, lensHi);
            afFramesLeft = 7;
        }
        if(c.getCommand(C::WB_COLOR_TEMP)) {
            wbManual = true;
            wbK = std::clamp<int>(c.wbColorTemp, 1000, 12000);
        }
        if(c.getCommand(C::AWB_MODE)) {
            wbManual = false;
            awbMode = c.awbMode;
        }
        if(c.getCommand(C::AWB_LOCK)) awbLock = c.awbLockMode;
        if(c.getCommand(C::BRIGHTNESS)) brightness = std::clamp<int>(c.brightness, -10, 10);
        if(c.getCommand(C::CONTRAST)) contrast = std::clamp<int>(c.contrast, -10, 10);
        if(c.getCommand(C::SATURATION)) saturation = std::clamp<int>(c.saturation, -10, 10);
        if(c.getCommand(C::SHARPNESS)) sharpness = std::clamp<int>(c.sharpness, 0, 4);
        if(c.getCommand(C::LUMA_DENOISE)) lumaDenoise = std::clamp<int>(c.lumaDenoise, 0, 4);
        if(c.getCommand(C::CHROMA_DENOISE)) chromaDenoise = std::clamp<int>(c.chromaDenoise, 0, 4);
    }

    // Geometric approach of an automatic value towards its target, settling
    // exactly once it is within 'snap' (automatic modes converge over a few
    // frames and then hold still, as a camera's do).
    static double approach(double value, double target, double snap) {
        if(std::abs(target - value) <= snap) return target;
        return value + 0.45 * (target - value);
    }

    dai::RawImgFrame::CameraSettings nextFrame(double fps, long long /*index*/) {
        dai::RawImgFrame::CameraSettings cs;
        // Exposure and ISO.
        if(aeManual) {
            cs.exposureTimeUs = static_cast<int32_t>(manualExpUs);
            cs.sensitivityIso = static_cast<int32_t>(manualIso);
            // Automatic exposure resumes from here.
            lastExpUs = std::clamp<int>(cs.exposureTimeUs, 1, 33000);
            lastIso = std::clamp<int>(cs.sensitivityIso, 100, 1600);
        } else if(aeLock) {
            cs.exposureTimeUs = lastExpUs;
            cs.sensitivityIso = lastIso;
        } else {
            // The scene needs the reference exposure x ISO product (one
            // compensation step is a third of a stop); the time is limited by
            // the frame period and ISO makes up the rest.
            const double maxExp = std::min(33000.0, 1e6 / std::max(1.0, fps));
            const double target = static_cast<double>(kReferenceExposureUs) * kReferenceIso * std::pow(2.0, expComp / 3.0) * metering;
            const double current = static_cast<double>(lastExpUs) * lastIso;
            const double product = std::exp(approach(std::log(current), std::log(target), 0.02));
            const double exp = std::clamp(product / kReferenceIso, 100.0, maxExp);
            const double iso = std::clamp(product / exp, 100.0, 1600.0);
            lastExpUs = static_cast<int>(std::lround(exp));
            lastIso = static_cast<int>(std::lround(iso / 10.0) * 10);
            cs.exposureTimeUs = lastExpUs;
            cs.sensitivityIso = lastIso;
        }
        // Lens.
        if(!manualFocus) {
            if(afFramesLeft > 3) {
                lens += (afSweepEnd - lens) / (afFramesLeft - 3);
                --afFramesLeft;
            } else if(afFramesLeft > 0) {
                lens += (lensTarget - lens) / afFramesLeft;
                --afFramesLeft;
            } else if(afMode == Raw::AutoFocusMode::CONTINUOUS_VIDEO || afMode == Raw::AutoFocusMode::CONTINUOUS_PICTURE) {
                // Continuous autofocus follows the scene inside the range.
                lensTarget = std::clamp(kSceneFocusLens, lensLo, lensHi);
                lens = approach(lens, lensTarget, 1.0);
            }
        }
        cs.lensPosition = static_cast<int32_t>(std::lround(std::clamp(lens, 0.0, 255.0)));
        cs.lensPositionRaw = static_cast<float>(cs.lensPosition / 255.0);
        // Colour temperature.
        if(wbManual) {
            lastWb = wbK;
        } else if(!awbLock) {
            switch(awbMode) {
                case Raw::AutoWhiteBalanceMode::OFF: break;
                case Raw::AutoWhiteBalanceMode::AUTO:
                    // Converges on the scene's light (in mired, as the eye sees steps).
                    lastWb = static_cast<int>(std::lround(1e6 / approach(1e6 / std::max(1000, lastWb), 1e6 / kSceneLightK, 1.0)));
                    break;
                case Raw::AutoWhiteBalanceMode::INCANDESCENT: lastWb = 2800; break;
                case Raw::AutoWhiteBalanceMode::FLUORESCENT: lastWb = 4000; break;
                case Raw::AutoWhiteBalanceMode::WARM_FLUORESCENT: lastWb = 3000; break;
                case Raw::AutoWhiteBalanceMode::DAYLIGHT: lastWb = 5500; break;
                case Raw::AutoWhiteBalanceMode::CLOUDY_DAYLIGHT: lastWb = 6500; break;
                case Raw::AutoWhiteBalanceMode::TWILIGHT: lastWb = 8000; break;
                case Raw::AutoWhiteBalanceMode::SHADE: lastWb = 7500; break;
            }
        }
        cs.wbColorTemp = lastWb;
        return cs;
    }
};

}  // namespace lirra::sim::detail

namespace dai {

using namespace lirra::sim::detail;

namespace {

// Thrown by close() for closeFails = true: deliberately outside the standard
// exception family.
struct SimulatedCloseFailure {
    const char* what = "simulated close failure";
};

[[noreturn]] void throwClosed() {
    throw std::invalid_argument("Device already closed or disconnected");
}

}  // namespace

struct DeviceBase::Impl {
    std::shared_ptr<Camera> cam;
    DeviceInfo info;
    UsbSpeed speed = UsbSpeed::UNKNOWN;
    SteadyClock::time_point bootTime = SteadyClock::now();

    std::mutex mutex;  // the session lock
    std::condition_variable streamWake;
    bool closed = false;
    bool linkLost = false;
    bool holdsCamera = true;  // guarded by the bus lock: cam->connected is ours
    bool pipelineRunning = false;
    bool stopStream = false;
    long long sendCount = 0;
    CameraModel model;
    std::thread streamThread;

    std::vector<std::pair<std::string, std::shared_ptr<DataOutputQueue::Impl>>> outs;
    std::vector<std::pair<std::string, std::shared_ptr<DataInputQueue::Impl>>> ins;

    // Gives the camera up: it is no longer connected and, when 'reboot',
    // resets into the state it started in (off the bus meanwhile). Only the
    // first call acts. Caller holds the bus lock.
    void releaseCamera(Bus& bus, bool reboot) {
        if(!holdsCamera) return;
        holdsCamera = false;
        cam->connected = false;
        bus.liveConnections.fetch_sub(1);
        if(reboot && cam->onBus) bus.rebootToInitial(cam);
        bus.changed.notify_all();
    }

    // Link failure: the queues close with the communication-exception text
    // and the camera, its watchdog no longer fed, resets. Called without the
    // session lock.
    void dropLink() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            linkLost = true;
        }
        // Every read of the output streams fails now; an input stream's
        // writer finds out at its next write (the sink sees linkLost).
        for(auto& o : outs) o.second->endLink(true);
        Bus& bus = Bus::instance();
        std::lock_guard<std::mutex> busLock(bus.mutex);
        releaseCamera(bus, true);
    }

    void streamLoop(PipelineInspector::CameraDesc camDesc, std::vector<std::shared_ptr<DataOutputQueue::Impl>> videoOuts);
};

void DeviceBase::Impl::streamLoop(PipelineInspector::CameraDesc camDesc, std::vector<std::shared_ptr<DataOutputQueue::Impl>> videoOuts) {
    // Counted up by the starter before the thread exists.
    struct ThreadCount {
        ~ThreadCount() {
            Bus::instance().liveThreads.fetch_sub(1);
        }
    } counted;

    FrameRenderer renderer;
    const double fps = camDesc.props.fps > 0 ? camDesc.props.fps : 30.0;
    const auto period = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / fps));
    const auto latency = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double, std::milli>(cam->config.latencyMs));
    CameraImageOrientation orientation = camDesc.props.imageOrientation;
    if(orientation == CameraImageOrientation::AUTO) orientation = CameraImageOrientation::NORMAL;

    struct Pending {
        SteadyClock::time_point due;
        std::shared_ptr<ImgFrame> frame;
    };
    std::deque<Pending> pending;
    long long index = 0;
    long long delivered = 0;
    auto next = SteadyClock::now();

    // A stalled sensor sends nothing more while the link stays up (the
    // watchdog keeps it alive): the stream waits for close.
    bool stalled = false;

    std::unique_lock<std::mutex> lock(mutex);
    while(!stopStream) {
        if(stalled) {
            streamWake.wait(lock, [&] { return stopStream; });
            break;
        }
        if(model.sensorStopped) {
            // Nothing is captured and nothing in flight leaves the camera;
            // a restart captures at once and keeps the rate from there.
            pending.clear();
            streamWake.wait(lock, [&] { return stopStream || !model.sensorStopped; });
            next = SteadyClock::now();
            continue;
        }
        auto wake = next;
        if(!pending.empty()) wake = std::min(wake, pending.front().due);
        if(streamWake.wait_until(lock, wake, [&] { return stopStream || model.sensorStopped; })) {
            if(stopStream) break;
            continue;
        }
        auto now = SteadyClock::now();
        if(now >= next) {
            // Capture.
            PictureSettings ps;
            ps.width = camDesc.ispWidth;
            ps.height = camDesc.ispHeight;
            ps.orientation = orientation;
            ps.brightness = model.brightness;
            ps.contrast = model.contrast;
            ps.saturation = model.saturation;
            const auto settings = model.nextFrame(fps, index);
            ps.exposureUs = settings.exposureTimeUs;
            ps.iso = settings.sensitivityIso;
            ps.lensPosition = settings.lensPosition;
            ps.whiteBalanceK = settings.wbColorTemp;
            ps.sharpness = model.sharpness;
            ps.lumaDenoise = model.lumaDenoise;
            ps.chromaDenoise = model.chromaDenoise;
            const long long seq = index++;
            next += period;
            if(next < now) next = now + period;  // fell behind: skip, keep the rate
            lock.unlock();
            auto raw = renderer.render(ps, seq);
            raw->cam = settings;
            raw->sequenceNum = seq;
            auto frame = std::make_shared<ImgFrame>(raw);
            frame->setTimestamp(now);
            frame->setTimestampDevice(SteadyClock::time_point(now - bootTime));
            cam->framesProduced.fetch_add(1);
            lock.lock();
            pending.push_back(Pending{now + latency, std::move(frame)});
        }
        now = SteadyClock::now();
        while(!pending.empty() && pending.front().due <= now && !stopStream && !model.sensorStopped) {
            auto frame = std::move(pending.front().frame);
            pending.pop_front();
            lock.unlock();
            std::optional<long long> lostAfter;
            std::optional<long long> stallAfter;
            {
                Bus& bus = Bus::instance();
                std::lock_guard<std::mutex> busLock(bus.mutex);
                lostAfter = cam->config.faults.lostAfterFrames;
                stallAfter = cam->config.faults.stallsAfterFrames;
            }
            if(stallAfter && delivered >= *stallAfter) {
                lock.lock();
                pending.clear();
                stalled = true;
                break;
            }
            if(lostAfter && delivered >= *lostAfter) {
                // The link drops instead of delivering frame n+1, so the
                // consumer had a frame period to read frame n.
                dropLink();
                lock.lock();
                pending.clear();
                return;
            }
            for(auto& q : videoOuts) q->write(frame, false);
            ++delivered;
            lock.lock();
        }
    }
}

// ---------------------------------------------------------------------------
// Statics

std::chrono::milliseconds DeviceBase::getDefaultSearchTime() {
    if(const char* v = std::getenv("DEPTHAI_SEARCH_TIMEOUT")) {
        char* end = nullptr;
        const long long ms = std::strtoll(v, &end, 10);
        if(end != v && ms >= 0) return std::chrono::milliseconds(ms);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(DEFAULT_SEARCH_TIME);
}

std::vector<DeviceInfo> DeviceBase::getAllConnectedDevices() {
    return XLinkConnection::getAllConnectedDevices();
}

std::vector<DeviceInfo> DeviceBase::getAllAvailableDevices() {
    std::vector<DeviceInfo> out;
    for(auto& d : XLinkConnection::getAllConnectedDevices()) {
        if(d.state != X_LINK_BOOTED) out.push_back(d);
    }
    return out;
}

std::tuple<bool, DeviceInfo> DeviceBase::getFirstAvailableDevice(bool skipInvalidDevice) {
    for(auto& d : XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, skipInvalidDevice)) {
        if(d.state != X_LINK_BOOTED) return {true, d};
    }
    return {false, DeviceInfo()};
}

std::tuple<bool, DeviceInfo> DeviceBase::getAnyAvailableDevice(std::chrono::milliseconds timeout) {
    Bus& bus = Bus::instance();
    const auto deadline = SteadyClock::now() + bus.scaled(timeout);
    while(true) {
        auto r = getFirstAvailableDevice();
        if(std::get<0>(r)) return r;
        std::unique_lock<std::mutex> lock(bus.mutex);
        const auto now = SteadyClock::now();
        if(now < deadline) {
            bus.changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
        } else if(bus.dueBy(deadline)) {
            // Past the deadline only while the timer still owes a state
            // change due before it (a busy machine), as in Bus::waitUntil.
            bus.changed.wait_for(lock, std::chrono::milliseconds(50));
        } else {
            return r;
        }
    }
}

std::tuple<bool, DeviceInfo> DeviceBase::getAnyAvailableDevice() {
    return getAnyAvailableDevice(getDefaultSearchTime());
}

std::tuple<bool, DeviceInfo> DeviceBase::getDeviceByMxId(std::string mxId) {
    for(auto& d : XLinkConnection::getAllConnectedDevices()) {
        if(d.mxid == mxId) return {true, d};
    }
    return {false, DeviceInfo()};
}

namespace {

// The firmware image: a preboot header with the board configuration
// followed by the firmware body (deterministic filler of a realistic size).
const std::vector<std::uint8_t>& firmwareBody() {
    static const std::vector<std::uint8_t> body = [] {
        std::vector<std::uint8_t> b(12u * 1024u * 1024u + 345678u);
        std::uint64_t x = 0x9E3779B97F4A7C15ULL;
        for(auto& byte : b) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            byte = static_cast<std::uint8_t>(x >> 24);
        }
        return b;
    }();
    return body;
}

std::vector<std::uint8_t> firmwareImage(const DeviceBase::Config& config) {
    if(config.version == OpenVINO::VERSION_2020_3) throw std::runtime_error("OpenVINO 2020.3 is not available anymore");
    {
        Bus& bus = Bus::instance();
        std::unique_lock<std::mutex> lock(bus.mutex);
        bus.ensureLoaded(lock);
        // A build without bundled firmware: only the preboot header, unless
        // DEPTHAI_DEVICE_BINARY points at an image (handled below).
        if(!firmwareEmbedded(bus)) {
            char header[256];
            const int n = std::snprintf(header, sizeof header, "BoardConfig{usb:{maxSpeed:%d}}", static_cast<int>(config.board.usb.maxSpeed));
            return std::vector<std::uint8_t>(header, header + n);
        }
    }
    char header[256];
    const int n = std::snprintf(header, sizeof header, "BoardConfig{usb:{vid:0x%04x,pid:0x%04x,flashBootedVid:0x%04x,flashBootedPid:0x%04x,maxSpeed:%d}}",
                                config.board.usb.vid, config.board.usb.pid, config.board.usb.flashBootedVid, config.board.usb.flashBootedPid,
                                static_cast<int>(config.board.usb.maxSpeed));
    std::vector<std::uint8_t> out;
    if(const char* path = std::getenv("DEPTHAI_DEVICE_BINARY")) {
        FILE* f = std::fopen(path, "rb");
        if(!f) throw std::runtime_error(std::string("File at path ") + path + " doesn't exist.");
        std::vector<std::uint8_t> body;
        std::uint8_t buf[65536];
        std::size_t got;
        while((got = std::fread(buf, 1, sizeof buf, f)) > 0) body.insert(body.end(), buf, buf + got);
        std::fclose(f);
        out.reserve(static_cast<std::size_t>(n) + body.size());
        out.insert(out.end(), header, header + n);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    const auto& body = firmwareBody();
    out.reserve(static_cast<std::size_t>(n) + body.size());
    out.insert(out.end(), header, header + n);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

std::vector<std::uint8_t> DeviceBase::getEmbeddedDeviceBinary(bool usb2Mode, OpenVINO::Version version) {
    Config cfg;
    cfg.version = version;
    cfg.board.usb.maxSpeed = usb2Mode ? UsbSpeed::HIGH : DEFAULT_USB_SPEED;
    return firmwareImage(cfg);
}

std::vector<std::uint8_t> DeviceBase::getEmbeddedDeviceBinary(Config config) {
    return firmwareImage(config);
}

// ---------------------------------------------------------------------------
// Constructors

namespace {

void requireFile(const dai::Path& path) {
    FILE* f = std::fopen(path.native().c_str(), "rb");
    if(!f) throw std::runtime_error("File at path " + path.string() + " doesn't exist.");
    std::fclose(f);
}

DeviceBase::Config versionConfig(OpenVINO::Version version) {
    DeviceBase::Config c;
    c.version = version;
    return c;
}

}  // namespace

DeviceBase::DeviceBase() : DeviceBase(Config{}) {}
DeviceBase::DeviceBase(OpenVINO::Version version) : DeviceBase(versionConfig(version)) {}
DeviceBase::DeviceBase(OpenVINO::Version version, UsbSpeed maxUsbSpeed) : DeviceBase(versionConfig(version), maxUsbSpeed) {}
DeviceBase::DeviceBase(OpenVINO::Version version, const dai::Path& pathToCmd) : DeviceBase(versionConfig(version), pathToCmd) {}
DeviceBase::DeviceBase(OpenVINO::Version version, const DeviceInfo& devInfo) : DeviceBase(versionConfig(version), devInfo) {}
DeviceBase::DeviceBase(OpenVINO::Version version, const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed)
    : DeviceBase(versionConfig(version), devInfo, maxUsbSpeed) {}
DeviceBase::DeviceBase(OpenVINO::Version version, const DeviceInfo& devInfo, const dai::Path& pathToCmd)
    : DeviceBase(versionConfig(version), devInfo, pathToCmd) {}

DeviceBase::DeviceBase(Config config) {
    init(config, tl::nullopt, DEFAULT_USB_SPEED);
}
DeviceBase::DeviceBase(Config config, UsbSpeed maxUsbSpeed) {
    init(config, tl::nullopt, maxUsbSpeed);
}
DeviceBase::DeviceBase(Config config, const dai::Path& pathToCmd) {
    requireFile(pathToCmd);
    init(config, tl::nullopt, DEFAULT_USB_SPEED);
}
DeviceBase::DeviceBase(Config config, const DeviceInfo& devInfo) {
    init(config, devInfo, DEFAULT_USB_SPEED);
}
DeviceBase::DeviceBase(Config config, const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed) {
    init(config, devInfo, maxUsbSpeed);
}
DeviceBase::DeviceBase(Config config, const DeviceInfo& devInfo, const dai::Path& pathToCmd) {
    requireFile(pathToCmd);
    init(config, devInfo, DEFAULT_USB_SPEED);
}
DeviceBase::DeviceBase(const DeviceInfo& devInfo) : DeviceBase(Config{}, devInfo) {}
DeviceBase::DeviceBase(const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed) : DeviceBase(Config{}, devInfo, maxUsbSpeed) {}
DeviceBase::DeviceBase(std::string nameOrDeviceId) : DeviceBase(Config{}, DeviceInfo(std::move(nameOrDeviceId))) {}
DeviceBase::DeviceBase(std::string nameOrDeviceId, UsbSpeed maxUsbSpeed) : DeviceBase(Config{}, DeviceInfo(std::move(nameOrDeviceId)), maxUsbSpeed) {}

void DeviceBase::init(const Config& config, const tl::optional<DeviceInfo>& devInfo, UsbSpeed maxUsbSpeed) {
    if(config.version == OpenVINO::VERSION_2020_3) throw std::runtime_error("OpenVINO 2020.3 is not available anymore");
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);

    DeviceInfo info;
    if(!devInfo) {
        // Any available device: not running firmware (XLink state other than
        // BOOTED), not being booted or held by a bootloader connection.
        std::shared_ptr<Camera> cam;
        bus.waitUntil(lock, SteadyClock::now() + bus.scaled(getDefaultSearchTime()), [&] {
            for(auto& c : bus.cameras) {
                if(c->state != CamState::OffBus && xlinkState(c->state) != X_LINK_BOOTED && c->config.status == X_LINK_SUCCESS && !c->busy
                   && !c->bootloaderConnected) {
                    cam = c;
                    return true;
                }
            }
            return false;
        });
        if(!cam) {
            long long connected = 0;
            for(auto& c : bus.cameras) connected += c->state != CamState::OffBus ? 1 : 0;
            if(connected > 0) throw std::runtime_error("No available devices (" + std::to_string(connected) + " connected, but in use)");
            throw std::runtime_error("No available devices");
        }
        info = bus.infoOf(*cam);
    } else {
        info = *devInfo;
    }
    if(info.state == X_LINK_ANY_STATE) {
        std::shared_ptr<Camera> found;
        bus.waitUntil(lock, SteadyClock::now() + bus.scaled(getDefaultSearchTime()), [&] {
            for(auto& c : bus.cameras) {
                if(c->state != CamState::OffBus && matches(*c, info)) {
                    found = c;
                    return true;
                }
            }
            return false;
        });
        if(!found) throw std::runtime_error("Cannot find any device with given deviceInfo");
        info = bus.infoOf(*found);
    }

    const auto connectTimeout = bus.scaled(XLinkConnection::WAIT_FOR_CONNECT_TIMEOUT);
    std::shared_ptr<Camera> cam;
    switch(info.state) {
        case X_LINK_UNBOOTED:
            cam = waitForCamera(bus, lock, info, CamState::Unbooted, connectTimeout);
            if(!cam || cam->busy) throwNotFound(info);
            uploadAndBoot(bus, lock, cam, info);
            break;
        case X_LINK_BOOTLOADER:
            cam = waitForCamera(bus, lock, info, CamState::Bootloader, connectTimeout);
            if(!cam || cam->busy || cam->bootloaderConnected) throwNotFound(info);
            uploadAndBoot(bus, lock, cam, info);
            break;
        case X_LINK_FLASH_BOOTED: {
            cam = waitForCamera(bus, lock, info, CamState::FlashBooted, connectTimeout);
            if(!cam || cam->busy) throwNotFound(info);
            // Through the bootloader: the jump first.
            bus.leaveBus(cam, CamState::Bootloader, bus.scaled(cam->config.offBusMs));
            const auto t = envTimeout(bus, "DEPTHAI_BOOTUP_TIMEOUT", XLinkConnection::WAIT_FOR_BOOTUP_TIMEOUT);
            if(!waitForCameraState(bus, lock, cam, CamState::Bootloader, t)) throwNotFound(info);
            uploadAndBoot(bus, lock, cam, info);
            break;
        }
        case X_LINK_BOOTED: {
            for(auto& c : bus.cameras) {
                if(c->state != CamState::OffBus && matches(*c, info)) cam = c;
            }
            if(!cam || (cam->state != CamState::Booted && cam->state != CamState::CameraMode)) throwNotFound(info);
            // Stock webcam firmware does not speak XLink.
            if(cam->state == CamState::CameraMode) throw std::runtime_error("Failed to connect to device, error message: X_LINK_COMMUNICATION_NOT_OPEN");
            if(cam->connected || cam->busy) throw std::runtime_error("Failed to connect to device, error message: X_LINK_DEVICE_ALREADY_IN_USE");
            break;
        }
        default: throw std::runtime_error("Cannot find any device with given deviceInfo");
    }
    if(cam->connected) throw std::runtime_error("Failed to connect to device, error message: X_LINK_DEVICE_ALREADY_IN_USE");

    auto impl = std::make_shared<Impl>();
    impl->cam = cam;
    impl->info = bus.infoOf(*cam);
    impl->speed = std::min(cam->config.usbSpeed, maxUsbSpeed, [](UsbSpeed a, UsbSpeed b) { return static_cast<int>(a) < static_cast<int>(b); });
    cam->connected = true;
    bus.liveConnections.fetch_add(1);
    bus.changed.notify_all();
    pimpl = std::move(impl);
}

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
    throw std::runtime_error("ColorCamera: ISP scale " + scale
                             + " is not supported (the ISP only scales down: numerator 1..16, denominator 1..32, numerator <= denominator)");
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
    Impl& s = *pimpl;
    std::vector<std::shared_ptr<DataOutputQueue::Impl>> videoOuts;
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
            {
                std::lock_guard<std::mutex> sessionLock(session->mutex);
                if(session->linkLost || session->closed) throw LinkLost{};
                if(failAfter && session->sendCount >= *failAfter) throw LinkLost{};
                ++session->sendCount;
                if(control && toCamera) session->model.apply(*control);
            }
            // A start or stop of the sensor changes what the stream thread waits for.
            if(control && toCamera) session->streamWake.notify_all();
            if(control && toCamera) {
                lirra::sim::ControlMessage message;
                for(const auto& call : control->setterCalls) message.push_back(lirra::sim::ControlCommand{call.first, call.second});
                Bus& bus = Bus::instance();
                std::lock_guard<std::mutex> busLock(bus.mutex);
                cam->journal.push_back(std::move(message));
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
        sensorSize(desc.camera->props.resolution, s.model.sensorWidth, s.model.sensorHeight);
        Bus::instance().liveThreads.fetch_add(1);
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
    std::chrono::milliseconds timeout = DeviceBase::DEFAULT_CRASHDUMP_TIMEOUT + kUsbWatchdog;
    if(const char* v = std::getenv("DEPTHAI_CRASHDUMP_TIMEOUT")) {
        char* end = nullptr;
        const long long seconds = std::strtoll(v, &end, 10);
        if(end != v && seconds >= 0) timeout = std::chrono::milliseconds(seconds * 1000);
    }
    return bus.scaled(timeout);
}

}  // namespace

void DeviceBase::closeImpl() {
    Impl& s = *pimpl;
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
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        crashed = s.linkLost;
    }
    {
        Bus& bus = Bus::instance();
        std::unique_lock<std::mutex> lock(bus.mutex);
        const auto timeout = crashDumpTimeout(bus);
        if(crashed && timeout > SteadyClock::duration::zero()) {
            // The device did not answer the shutdown: look for it coming back
            // after its reset to fetch its crash dump, until it is listed
            // again in any state or the timeout passes.
            ++bus.crashDumpWaits;
            const std::string mxid = s.info.mxid;
            bus.waitUntil(lock, SteadyClock::now() + timeout, [&] { return bus.findByMxid(mxid) != nullptr; });
        }
        // Then the connection; the camera reboots into the state it started in.
        s.releaseCamera(bus, true);
    }
    // The connection before the queues, as depthai-core does: the readers'
    // reads end with the connection, so closing the queues (which joins
    // their readers) never waits for a packet.
    for(auto& o : s.outs) o.second->endLink(false);
    for(auto& o : s.outs) o.second->close();
    for(auto& i : s.ins) i.second->close();
}

// ---------------------------------------------------------------------------
// Device

Device::Device(const Pipeline& pipeline) : Device(pipeline, DEFAULT_USB_SPEED) {}

Device::Device(const Pipeline& pipeline, UsbSpeed maxUsbSpeed) : DeviceBase(Config{}, maxUsbSpeed) {
    tryStartPipeline(pipeline);
}

Device::Device(const Pipeline& pipeline, const dai::Path& pathToCmd) : DeviceBase(Config{}, pathToCmd) {
    tryStartPipeline(pipeline);
}

Device::Device(const Pipeline& pipeline, const DeviceInfo& devInfo) : DeviceBase(Config{}, devInfo, DEFAULT_USB_SPEED) {
    tryStartPipeline(pipeline);
}

Device::Device(const Pipeline& pipeline, const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed) : DeviceBase(Config{}, devInfo, maxUsbSpeed) {
    tryStartPipeline(pipeline);
}

Device::Device(const Pipeline& pipeline, const DeviceInfo& devInfo, const dai::Path& pathToCmd) : DeviceBase(Config{}, devInfo, pathToCmd) {
    tryStartPipeline(pipeline);
}

Device::Device() : DeviceBase() {}

Device::~Device() {
    try {
        close();
    } catch(...) {
        // A destructor must not throw; close() released everything first.
    }
}

void Device::tryStartPipeline(const Pipeline& pipeline) {
    // As the library does: a pipeline that does not start closes the
    // freshly booted device (it reboots) and the constructor fails.
    try {
        if(!startPipeline(pipeline)) throw std::runtime_error("Couldn't start the pipeline");
    } catch(const std::exception&) {
        try {
            close();
        } catch(...) {
        }
        throw;
    }
}

bool Device::startPipelineImpl(const Pipeline& pipeline) {
    if(!DeviceBase::startPipelineImpl(pipeline)) return false;
    Impl& s = simImpl();
    std::lock_guard<std::mutex> lock(queueMapsMutex);
    for(auto& o : s.outs) outputQueueMap[o.first] = std::make_shared<DataOutputQueue>(o.second);
    for(auto& i : s.ins) inputQueueMap[i.first] = std::make_shared<DataInputQueue>(i.second);
    return true;
}

void Device::closeImpl() {
    DeviceBase::closeImpl();
}

std::shared_ptr<DataOutputQueue> Device::getOutputQueue(const std::string& name) {
    std::lock_guard<std::mutex> lock(queueMapsMutex);
    auto it = outputQueueMap.find(name);
    if(it == outputQueueMap.end()) throw std::runtime_error("Queue for stream name '" + name + "' doesn't exist");
    return it->second;
}

std::shared_ptr<DataOutputQueue> Device::getOutputQueue(const std::string& name, unsigned int maxSize, bool blocking) {
    auto q = getOutputQueue(name);
    q->setMaxSize(maxSize);
    q->setBlocking(blocking);
    return q;
}

std::vector<std::string> Device::getOutputQueueNames() const {
    std::lock_guard<std::mutex> lock(queueMapsMutex);
    std::vector<std::string> names;
    for(auto& kv : outputQueueMap) names.push_back(kv.first);
    return names;
}

std::shared_ptr<DataInputQueue> Device::getInputQueue(const std::string& name) {
    std::lock_guard<std::mutex> lock(queueMapsMutex);
    auto it = inputQueueMap.find(name);
    if(it == inputQueueMap.end()) throw std::runtime_error("Queue for stream name '" + name + "' doesn't exist");
    return it->second;
}

std::shared_ptr<DataInputQueue> Device::getInputQueue(const std::string& name, unsigned int maxSize, bool blocking) {
    auto q = getInputQueue(name);
    q->setMaxSize(maxSize);
    q->setBlocking(blocking);
    return q;
}

std::vector<std::string> Device::getInputQueueNames() const {
    std::lock_guard<std::mutex> lock(queueMapsMutex);
    std::vector<std::string> names;
    for(auto& kv : inputQueueMap) names.push_back(kv.first);
    return names;
}

}  // namespace dai

// The booted camera's firmware (see BootedFirmware.hpp).
#include "BootedFirmware.hpp"

#include "StreamMessage.hpp"

#include <lirra/camera/JpegEncoder.hpp>
#include <lirra/scenario/UsbLink.hpp>

#include <pthread.h>

#include <chrono>
#include <deque>

namespace lirra::usbemu {

namespace {

using Clock = std::chrono::steady_clock;
using firmware::rpcFailure;
using firmware::rpcValue;
using firmware::rpcVoid;

constexpr const char* kRpcStream = "__rpc_main";

void splitTime(Clock::duration d, std::int64_t& sec, std::int64_t& nsec)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    sec = ns / 1000000000;
    nsec = ns % 1000000000;
}

}  // namespace

BootedFirmware::BootedFirmware(BootedCameraSettings settings)
    : settings_(std::move(settings)),
      session_([this](const std::string& stream, const std::vector<std::uint8_t>& payload) {
          return hostPacket(stream, payload);
      })
{
    registerCalls();
}

BootedFirmware::~BootedFirmware()
{
    stop();
}

void BootedFirmware::connect(Outlet outlet, Events events)
{
    outlet_ = std::move(outlet);
    events_ = std::move(events);
    if (settings_.watchdogMs == 0) return;  // off: the camera waits for ever
    std::lock_guard<std::mutex> lock(mutex_);
    if (settings_.watchdogInitialDelayMs)
        watchdogDue_ = Clock::now() + std::chrono::milliseconds(*settings_.watchdogInitialDelayMs);
    watchdog_ = std::thread([this] { watch(); });
}

void BootedFirmware::stop()
{
    std::thread frames;
    std::thread watchdog;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;  // and no frame thread starts after this
        frames = std::move(frames_);
        watchdog = std::move(watchdog_);
    }
    wake_.notify_all();
    if (frames.joinable()) frames.join();
    if (watchdog.joinable()) watchdog.join();
}

// The watchdog thread: waits for its deadline, which each keepalive moves
// on, and resets the camera when it passes (the host stopped: its process
// ended, or the camera hangs and takes nothing). A reset the host asked for,
// a lost link or stop() end it first.
void BootedFirmware::watch()
{
    pthread_setname_np(pthread_self(), "usbemu-wdog");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (!watchdogDue_) {
            wake_.wait(lock);
            continue;
        }
        const Clock::time_point due = *watchdogDue_;
        if (Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        stopping_ = true;  // the chip resets: nothing more leaves it
        break;
    }
    lock.unlock();
    wake_.notify_all();
    if (events_) events_(FirmwareEvent::WatchdogReset);
}

// The calls depthai-core makes from the device's construction to its
// close; anything else is answered "Function not found" by the server.
void BootedFirmware::registerCalls()
{
    for (const char* name : {"setLogLevel", "setSystemInformationLoggingRate", "setTimesync", "setAssets",
                             "printAssets", "setXLinkChunkSize", "setXLinkRateLimit"})
        rpc_.on(name, [](const nlohmann::json&) { return rpcVoid(); });
    // The asset bytes come on their own stream, each packet taken and
    // released as it arrives; the call need not wait for them.
    rpc_.on("readAssetStorageFromXLink", [](const nlohmann::json&) { return rpcVoid(); });
    rpc_.on("isPipelineRunning", [this](const nlohmann::json&) {
        std::lock_guard<std::mutex> lock(mutex_);
        return rpcValue(running_);
    });
    rpc_.on("setPipelineSchema", [this](const nlohmann::json& args) {
        if (!args.is_array() || args.empty()) return rpcFailure("setPipelineSchema: no schema");
        std::string error;
        std::optional<firmware::BootedPipeline> pipeline = firmware::readPipelineSchema(args[0], error);
        if (!pipeline) return rpcFailure("setPipelineSchema: " + error);
        std::lock_guard<std::mutex> lock(mutex_);
        pipeline_ = std::move(pipeline);
        return rpcVoid();
    });
    rpc_.on("buildPipeline", [this](const nlohmann::json&) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pipeline_) return rpcValue(nlohmann::json::array({false, "No pipeline set"}));
        return rpcValue(nlohmann::json::array({true, ""}));
    });
    rpc_.on("startPipeline", [this](const nlohmann::json&) { return startPipeline(); });
    rpc_.on("getUsbSpeed", [this](const nlohmann::json&) { return rpcValue(settings_.usbSpeed); });
    rpc_.on("getCameraSensorNames", [this](const nlohmann::json&) {
        return rpcValue(nlohmann::json::array({nlohmann::json::array({0, settings_.sensorName})}));
    });
    rpc_.on("getMxId", [this](const nlohmann::json&) { return rpcValue(settings_.mxid); });
    rpc_.on("hasCrashDump", [](const nlohmann::json&) { return rpcValue(false); });
    rpc_.on("isRunning", [](const nlohmann::json&) { return rpcValue(true); });
}

FirmwareEvent BootedFirmware::hostWrote(const std::uint8_t* data, std::size_t size)
{
    const xlink::HostAction action = session_.feed(data, size);
    if (action != xlink::HostAction::Reset) return FirmwareEvent::None;
    // The camera reboots: nothing more leaves it.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    return FirmwareEvent::Reset;
}

xlink::DeviceSession::Answer BootedFirmware::hostPacket(const std::string& stream,
                                                        const std::vector<std::uint8_t>& payload)
{
    xlink::DeviceSession::Answer answer;
    if (stream == kRpcStream) {
        answer.reply = rpc_.answer(payload.data(), payload.size());
        return answer;
    }
    if (stream == "__watchdog") {
        // {1,0,0,0} asks for a reset; any other packet is a keepalive,
        // which re-arms the watchdog.
        answer.reset = !payload.empty() && payload[0] == 1;
        if (!answer.reset && settings_.watchdogMs > 0) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                watchdogDue_ = Clock::now() + std::chrono::milliseconds(settings_.watchdogMs);
            }
            wake_.notify_all();
        }
        return answer;
    }
    std::string control;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pipeline_) control = pipeline_->controlStream;
    }
    if (!control.empty() && stream == control) return controlPacket(payload);
    // Timesync answers, asset bytes: taken and released.
    return answer;
}

xlink::DeviceSession::Answer BootedFirmware::controlPacket(const std::vector<std::uint8_t>& payload)
{
    xlink::DeviceSession::Answer answer;
    if (settings_.sendFailsAfter >= 0 && controlsReceived_ >= settings_.sendFailsAfter) {
        answer.refuse = true;
        return answer;
    }
    ++controlsReceived_;
    // A message the camera cannot read is dropped; the write itself was
    // taken, as XLink acknowledges before the node parses it.
    const std::optional<firmware::MessageView> message = firmware::parseMessage(payload.data(), payload.size());
    std::optional<lirra::camera::ControlMessage> control;
    if (message && message->datatype == firmware::kDatatypeCameraControl)
        control = firmware::decodeCameraControl(message->metadata, message->metadataSize);
    if (!control) {
        ++malformedControls_;
        return answer;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        camera_.apply(*control);
    }
    wake_.notify_all();
    return answer;
}

std::vector<std::uint8_t> BootedFirmware::startPipeline()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pipeline_) return rpcFailure("startPipeline: no pipeline set");
    if (running_) return rpcVoid();
    running_ = true;
    lirra::camera::StreamFormat format;
    format.width = pipeline_->width;
    format.height = pipeline_->height;
    format.sensorWidth = pipeline_->sensorWidth;
    format.sensorHeight = pipeline_->sensorHeight;
    format.orientation = pipeline_->orientation;
    format.fps = pipeline_->fps;
    camera_.setFormat(format);
    camera_.apply(pipeline_->initialControl);
    if (!stopping_) frames_ = std::thread([this] { produce(); });
    return rpcVoid();
}

// The frame thread: captures at the pipeline's rate, renders outside the
// lock, and sends each frame once the camera's latency has passed.
void BootedFirmware::produce()
{
    pthread_setname_np(pthread_self(), "usbemu-frames");
    struct Pending {
        Clock::time_point due;
        std::vector<std::uint8_t> packet;
    };
    std::deque<Pending> inFlight;
    // The renderer draws into one buffer that keeps what it holds between
    // frames (only what the overlays touched is redrawn); each packet gets
    // a copy of it.
    lirra::camera::FrameRenderer renderer;
    std::vector<std::uint8_t> nv12;
    lirra::camera::Canvas canvas;
    const Clock::time_point boot = Clock::now();
    const auto latency =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(settings_.latencyMs));

    // The link carries one frame at a time at its practical bulk rate; a
    // frame that finds the wire busy and another waiting replaces it, as the
    // firmware's non-blocking XLinkOut drops what the link cannot carry.
    const lirra::scenario::UsbSpeed speed =
        lirra::scenario::speedOfCode(settings_.usbSpeed).value_or(lirra::scenario::UsbSpeed::Super);
    lirra::scenario::LinkOutput<std::vector<std::uint8_t>> link(lirra::scenario::bulkBytesPerSecond(speed));

    std::unique_lock<std::mutex> lock(mutex_);
    const lirra::camera::StreamFormat format = camera_.format();
    const std::string videoStream = pipeline_->videoStream;
    // An MJPEG encoder on the video output sends each frame as one JPEG file
    // (the encoder's lossless mode is not emulated: quality 100 instead).
    const std::optional<firmware::MjpegEncoding> mjpeg = pipeline_->mjpeg;
    std::optional<lirra::camera::JpegEncoder> jpeg;
    if (mjpeg) jpeg.emplace();
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / format.fps));
    long long delivered = 0;
    bool stalled = false;
    Clock::time_point next = Clock::now();
    while (!stopping_) {
        if (stalled) {
            wake_.wait(lock, [&] { return stopping_; });
            break;
        }
        if (camera_.sensorStopped()) {
            // A stopped sensor captures nothing, and what was in flight
            // inside the camera is dropped.
            inFlight.clear();
            link.clear();
            wake_.wait(lock, [&] { return stopping_ || !camera_.sensorStopped(); });
            next = Clock::now();
            continue;
        }
        Clock::time_point until = next;
        if (!inFlight.empty() && inFlight.front().due < until) until = inFlight.front().due;
        if (link.nextArrival() && *link.nextArrival() < until) until = *link.nextArrival();
        if (wake_.wait_until(lock, until, [&] { return stopping_ || camera_.sensorStopped(); })) continue;
        Clock::time_point now = Clock::now();
        if (now >= next) {
            const lirra::camera::Shot shot = camera_.next();
            next += period;
            if (next < now) next = now + period;  // fell behind: skip, keep the rate
            lock.unlock();
            const lirra::camera::FrameLayout layout = renderer.render(shot.picture, shot.sequence, nv12, canvas);
            firmware::ImageRecord record;
            record.width = static_cast<std::uint32_t>(layout.width);
            record.height = static_cast<std::uint32_t>(layout.height);
            record.settings = shot.settings;
            record.sequenceNum = shot.sequence;
            splitTime(now.time_since_epoch(), record.tsSec, record.tsNsec);
            splitTime(now - boot, record.tsDeviceSec, record.tsDeviceNsec);
            std::vector<std::uint8_t> packet;
            if (jpeg) {
                const int quality = mjpeg->lossless ? 100 : mjpeg->quality;
                if (jpeg->encode(nv12.data(), layout.width, layout.height, quality, packet) > 0)
                    firmware::appendTrailer(packet, firmware::bitstreamMetadata(record), firmware::kDatatypeImgFrame);
            } else {
                packet.assign(nv12.begin(), nv12.begin() + static_cast<std::ptrdiff_t>(layout.size()));
                firmware::appendTrailer(packet, firmware::imageMetadata(record), firmware::kDatatypeImgFrame);
            }
            lock.lock();
            if (!packet.empty()) inFlight.push_back(Pending{now + latency, std::move(packet)});
        }
        now = Clock::now();
        while (!inFlight.empty() && inFlight.front().due <= now) {
            const std::size_t bytes = inFlight.front().packet.size();
            link.offer(std::move(inFlight.front().packet), bytes, inFlight.front().due);
            inFlight.pop_front();
        }
        framesDroppedOnLink_ = link.dropped();
        while (!stopping_ && !camera_.sensorStopped()) {
            std::optional<std::vector<std::uint8_t>> crossed = link.arrived(now);
            if (!crossed) break;
            if (settings_.stallsAfterFrames >= 0 && delivered >= settings_.stallsAfterFrames) {
                inFlight.clear();
                link.clear();
                stalled = true;
                hung_ = true;  // and takes nothing from now on
                break;
            }
            if (settings_.lostAfterFrames >= 0 && delivered >= settings_.lostAfterFrames) {
                // The camera leaves the bus instead of sending frame n+1.
                inFlight.clear();
                link.clear();
                stopping_ = true;
                lock.unlock();
                if (events_) events_(FirmwareEvent::LinkLost);
                return;
            }
            std::vector<std::uint8_t> packet = std::move(*crossed);
            lock.unlock();
            bool sent = false;
            // Checked again under the device's lock: a stop or a reset the
            // host sent meanwhile was taken under it, and no frame may
            // follow it on the wire.
            bool held = false;
            const bool present = outlet_ && outlet_([&] {
                                     {
                                         std::lock_guard<std::mutex> cameraLock(mutex_);
                                         held = stopping_ || camera_.sensorStopped();
                                     }
                                     if (held || session_.unreleased(videoStream) >= kFramesInFlight) return;
                                     sent = session_.write(videoStream, std::move(packet));
                                 });
            lock.lock();
            if (!present) return;  // off the bus: the owner stops this thread
            if (sent) {
                ++delivered;
                ++framesSent_;
            } else if (!held) {
                ++framesDropped_;
            }
        }
    }
}

}  // namespace lirra::usbemu

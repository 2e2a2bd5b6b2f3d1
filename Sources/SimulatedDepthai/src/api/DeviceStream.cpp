// The session's link and its stream thread: frames captured by the session's
// camera at the pipeline's rate and drawn into pooled image frames outside
// the session lock, delivered to the video outputs after the camera's
// latency and their time on the USB link (the session's speed at its
// practical bulk rate, lirra/scenario/UsbLink.hpp); the link faults of the
// scenario (lost, stalled) happen here.
#include <algorithm>
#include <chrono>
#include <deque>

#include "api/CameraMessages.hpp"
#include "api/DeviceSession.hpp"
#include "api/FramePool.hpp"
#include "depthai/pipeline/datatype/ImgFrame.hpp"
#include "lirra/camera/JpegEncoder.hpp"
#include "lirra/camera/Renderer.hpp"
#include "lirra/scenario/UsbLink.hpp"

namespace dai {

using namespace lirra::sim::detail;

void throwClosed() {
    throw std::invalid_argument("Device already closed or disconnected");
}

void DeviceBase::Impl::releaseCamera(Bus& bus, bool reboot) {
    if(!holdsCamera) return;
    holdsCamera = false;
    cam->connected = false;
    bus.connectionClosed();
    if(reboot && cam->onBus) bus.rebootToInitial(cam);
    bus.changed.notify_all();
}

void DeviceBase::Impl::dropLink() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        linkLost = true;
        linkDownAt = SteadyClock::now();
    }
    streamWake.notify_all();  // a writer waiting on a stalled camera fails now
    // Every read of the output streams fails now; an input stream's
    // writer finds out at its next write (the sink sees linkLost).
    for(auto& o : outs) o.second->endLink(true);
    Bus& bus = Bus::instance();
    std::lock_guard<std::mutex> busLock(bus.mutex);
    releaseCamera(bus, true);
}

void DeviceBase::Impl::streamLoop(PipelineInspector::CameraDesc camDesc, std::vector<std::shared_ptr<DataOutputQueue::Impl>> videoOuts) {
    // Counted up by the starter before the thread exists.
    struct ThreadCount {
        ~ThreadCount() { Bus::instance().threadEnded(); }
    } counted;

    lirra::camera::FrameRenderer renderer;
    FramePool pool;
    // An MJPEG encoder on the video output: each frame drawn into one
    // buffer that keeps its picture, then sent as a BITSTREAM frame holding
    // one JPEG file (lossless not simulated: quality 100 instead).
    std::optional<lirra::camera::JpegEncoder> jpeg;
    int jpegQuality = 0;
    std::vector<std::uint8_t> nv12;
    lirra::camera::Canvas nv12Canvas;
    if(camDesc.encoder) {
        jpeg.emplace();
        jpegQuality = camDesc.encoder->props.lossless ? 100 : camDesc.encoder->props.quality;
    }
    const double fps = toStreamFormat(camDesc).fps;
    const auto period = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / fps));
    const auto latency = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double, std::milli>(cam->config.latencyMs));

    struct Pending {
        SteadyClock::time_point due;
        std::shared_ptr<ImgFrame> frame;
    };
    std::deque<Pending> pending;
    // The link carries one frame at a time at its practical bulk rate; a
    // frame that finds the wire busy and another waiting replaces it (the
    // camera's non-blocking XLinkOut drops what the link cannot carry).
    const auto linkSpeed = lirra::scenario::speedOfCode(static_cast<int>(speed)).value_or(lirra::scenario::UsbSpeed::Super);
    lirra::scenario::LinkOutput<std::shared_ptr<ImgFrame>> link(lirra::scenario::bulkBytesPerSecond(linkSpeed));
    long long delivered = 0;
    auto next = SteadyClock::now();

    // A stalled camera sends nothing more and takes nothing (its input
    // sinks wait, see DeviceSession.hpp) while the link stays up: the
    // stream waits for close.
    bool stalled = false;

    std::unique_lock<std::mutex> lock(mutex);
    while(!stopStream) {
        if(stalled) {
            streamWake.wait(lock, [&] { return stopStream; });
            break;
        }
        if(camera.sensorStopped()) {
            // Nothing is captured and nothing in flight leaves the camera;
            // a restart captures at once and keeps the rate from there.
            pending.clear();
            link.clear();
            streamWake.wait(lock, [&] { return stopStream || !camera.sensorStopped(); });
            next = SteadyClock::now();
            continue;
        }
        auto wake = next;
        if(!pending.empty()) wake = std::min(wake, pending.front().due);
        if(link.nextArrival()) wake = std::min(wake, *link.nextArrival());
        if(streamWake.wait_until(lock, wake, [&] { return stopStream || camera.sensorStopped(); })) {
            if(stopStream) break;
            continue;
        }
        auto now = SteadyClock::now();
        if(now >= next) {
            // Capture under the session lock, draw outside it.
            const lirra::camera::Shot shot = camera.next();
            next += period;
            if(next < now) next = now + period;  // fell behind: skip, keep the rate
            lock.unlock();
            std::shared_ptr<RawImgFrame> raw;
            if(jpeg) {
                const auto layout = renderer.render(shot.picture, shot.sequence, nv12, nv12Canvas);
                raw = std::make_shared<RawImgFrame>();
                if(jpeg->encode(nv12.data(), layout.width, layout.height, jpegQuality, raw->data) > 0) {
                    describeEncodedFrame(*raw, layout, shot);
                } else {
                    raw.reset();  // the encoder lost it
                }
            } else {
                auto pooled = pool.take();
                const auto layout = renderer.render(shot.picture, shot.sequence, pooled->data, pooled->canvas);
                describeFrame(*pooled, layout, shot);
                raw = std::move(pooled);
            }
            if(!raw) {
                lock.lock();
                continue;
            }
            auto frame = std::make_shared<ImgFrame>(raw);
            frame->setTimestamp(now);
            frame->setTimestampDevice(SteadyClock::time_point(now - bootTime));
            cam->framesProduced.fetch_add(1);
            lock.lock();
            pending.push_back(Pending{now + latency, std::move(frame)});
        }
        now = SteadyClock::now();
        while(!pending.empty() && pending.front().due <= now) {
            const std::size_t bytes = pending.front().frame->getData().size();
            link.offer(std::move(pending.front().frame), bytes, pending.front().due);
            pending.pop_front();
        }
        cam->framesDroppedOnLink.store(link.dropped());
        while(!stopStream && !camera.sensorStopped()) {
            auto crossed = link.arrived(now);
            if(!crossed) break;
            auto frame = std::move(*crossed);
            lock.unlock();
            // Plain counts (-1: no such fault), copied under the bus lock.
            long long lostAfter = -1;
            long long stallAfter = -1;
            {
                Bus& bus = Bus::instance();
                std::lock_guard<std::mutex> busLock(bus.mutex);
                lostAfter = cam->config.faults.lostAfterFrames.value_or(-1);
                stallAfter = cam->config.faults.stallsAfterFrames.value_or(-1);
            }
            if(stallAfter >= 0 && delivered >= stallAfter) {
                lock.lock();
                pending.clear();
                link.clear();
                stalled = true;
                this->stalled = true;
                streamWake.notify_all();
                break;
            }
            if(lostAfter >= 0 && delivered >= lostAfter) {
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

}  // namespace dai

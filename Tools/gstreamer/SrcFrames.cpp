// SrcSession's frame path: each frame from the library's frame thread into
// a pool buffer, its time on the pipeline clock, the latency answer, and
// the boot-log lines that reach the session.
#include "SrcSession.hpp"

#include "LirraDebug.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

namespace lirra::gst {
namespace {

std::int64_t monotonicNs() {
    // The library stamps frames on the same clock.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The pipeline clock and the host monotonic clock read at one moment: the
// monotonic clock on both sides of the pipeline clock's reading, the
// closest of a few tries, so that a preemption between the two readings
// does not shift a frame's time.
struct ClockPair {
    std::int64_t pipeline = 0;
    std::int64_t monotonic = 0;
};

ClockPair readTogether(GstClock* clock) {
    constexpr std::int64_t kTight = 200000;  // 0.2 ms
    ClockPair best;
    std::int64_t bestWindow = -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::int64_t before = monotonicNs();
        const auto pipeline = static_cast<std::int64_t>(gst_clock_get_time(clock));
        const std::int64_t after = monotonicNs();
        if (bestWindow < 0 || after - before < bestWindow) {
            bestWindow = after - before;
            best = ClockPair{pipeline, before + (after - before) / 2};
        }
        if (bestWindow <= kTight) break;
    }
    return best;
}

void copyPlane(guint8* to, gint toStride, const std::uint8_t* from, std::int32_t fromStride, std::int32_t rowBytes,
               std::int32_t rows) {
    if (toStride == fromStride && toStride == rowBytes) {
        std::memcpy(to, from, static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(rows));
        return;
    }
    for (std::int32_t r = 0; r < rows; ++r)
        std::memcpy(to + static_cast<std::ptrdiff_t>(r) * toStride, from + static_cast<std::ptrdiff_t>(r) * fromStride,
                    static_cast<std::size_t>(rowBytes));
}

struct ObjectUnref {
    void operator()(gpointer object) const { gst_object_unref(object); }
};

}  // namespace

bool SrcSession::latency(GstClockTime& min, GstClockTime& max) {
    std::int64_t period = 0;
    std::int64_t known = 0;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        // Before the camera is open (the boot runs after the state change)
        // the negotiated format's period stands in; the boot's end asks the
        // pipeline to query again.
        const auto& format = opened_ ? opened_ : wanted_;
        if (!format) return false;
        period = 1000000000LL / std::max(format->fps, 1);
        lirra_telemetry t{};
        if (handle_ != nullptr && lirra_get_telemetry(handle_, &t) != 0 && t.latency_ms > 0)
            known = std::llround(t.latency_ms * 1e6);
    }
    if (known == 0) known = lastLatencyNs_.load();
    const std::int64_t answer = known > 0 ? known : period;
    answeredLatencyNs_ = answer;
    min = static_cast<GstClockTime>(answer);
    max = static_cast<GstClockTime>(answer + period * static_cast<std::int64_t>(FrameQueue::kCapacity));
    return true;
}

void SrcSession::onFrame(const std::uint8_t* y, std::int32_t yStride, const std::uint8_t* uv, std::int32_t uvStride,
                         std::int32_t width, std::int32_t height, std::int64_t timestampNs, void* user,
                         double sensorToHostMs) {
    static_cast<SrcSession*>(user)->frame(y, yStride, uv, uvStride, width, height, timestampNs, sensorToHostMs);
}

// The library's frame thread. The planes are the library's only during
// this call: the frame is copied once, into a buffer of the negotiated
// pool, and nothing is allocated once the pool is warm.
void SrcSession::frame(const std::uint8_t* y, std::int32_t yStride, const std::uint8_t* uv, std::int32_t uvStride,
                       std::int32_t width, std::int32_t height, std::int64_t timestampNs, double sensorToHostMs) {
    if (!frameThreadKnown_.load(std::memory_order_relaxed)) {
        BootLogRelay::frameThreadIs(this, std::this_thread::get_id());
        frameThreadKnown_ = true;
    }
    const auto latencyNs = static_cast<std::int64_t>(std::llround(sensorToHostMs * 1e6));
    lastLatencyNs_.store(latencyNs, std::memory_order_relaxed);
    if (!playing_.load(std::memory_order_acquire)) return;

    std::unique_ptr<GstClock, ObjectUnref> clock(gst_element_get_clock(GST_ELEMENT(element_)));
    std::unique_ptr<GstBufferPool, ObjectUnref> pool(gst_base_src_get_buffer_pool(element_));
    if (!clock || !pool) return;  // not negotiated yet
    const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(element_));

    std::lock_guard<std::mutex> lock(frameMutex_);
    if (!formatSet_ || width != GST_VIDEO_INFO_WIDTH(&info_) || height != GST_VIDEO_INFO_HEIGHT(&info_)) return;
    GstBuffer* buffer = nullptr;
    GstBufferPoolAcquireParams params{};
    params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
    if (gst_buffer_pool_acquire_buffer(pool.get(), &buffer, &params) != GST_FLOW_OK) {
        // Downstream holds every buffer: this frame is let go.
        clock_.noteDropped();
        GST_LOG_OBJECT(element_, "no free buffer, frame dropped");
        return;
    }
    GstVideoFrame video;
    if (!gst_video_frame_map(&video, &info_, buffer, GST_MAP_WRITE)) {
        gst_buffer_unref(buffer);
        clock_.noteDropped();
        return;
    }
    copyPlane(static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&video, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(&video, 0), y,
              yStride, width, height);
    copyPlane(static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&video, 1)), GST_VIDEO_FRAME_PLANE_STRIDE(&video, 1), uv,
              uvStride, width, height / 2);
    gst_video_frame_unmap(&video);

    // The frame's age at this moment, taken off the pipeline clock's reading
    // now: its capture on the pipeline's running time.
    const std::int64_t capture = timestampNs - latencyNs;
    const ClockPair pair = readTogether(clock.get());
    const std::int64_t age = std::max<std::int64_t>(pair.monotonic - capture, 0);
    const auto stamp = clock_.stamp(capture, pair.pipeline - static_cast<std::int64_t>(base) - age);
    if (!stamp) {
        gst_buffer_unref(buffer);
        return;
    }
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(stamp->pts);
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(stamp->duration);
    GST_BUFFER_OFFSET(buffer) = stamp->offset;
    GST_BUFFER_OFFSET_END(buffer) = stamp->offset + 1;
    if (stamp->discont)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    else
        GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DISCONT);
    if (!queue_.push(buffer)) GST_LOG_OBJECT(element_, "queue full, oldest buffer dropped");
    framesQueued_.fetch_add(1, std::memory_order_relaxed);
    watchLatency(sensorToHostMs);
}

// When the latency drifts well away from what the pipeline was told, it is
// asked to query again.
void SrcSession::watchLatency(double sensorToHostMs) {
    const std::int64_t answered = answeredLatencyNs_.load(std::memory_order_relaxed);
    if (answered == 0) return;
    const auto now = static_cast<std::int64_t>(std::llround(sensorToHostMs * 1e6));
    const std::int64_t margin = std::max<std::int64_t>(answered / 4, 2000000);
    if (now > answered + margin) {
        answeredLatencyNs_.store(0, std::memory_order_relaxed);  // once, until the next query
        gst_element_post_message(GST_ELEMENT(element_), gst_message_new_latency(GST_OBJECT(element_)));
    }
}

void SrcSession::bootLine(const std::string& line, const std::string& text, bool mine) {
    GST_INFO_OBJECT(element_, "%s", line.c_str());
    GstStructure* s = gst_structure_new("lirra-boot-log", "line", G_TYPE_STRING, line.c_str(), "text", G_TYPE_STRING,
                                        text.c_str(), nullptr);
    gst_element_post_message(GST_ELEMENT(element_), gst_message_new_element(GST_OBJECT(element_), s));
    // "camera ID chosen: ...", inside this source's open without an id.
    static const std::string kCamera = "camera ";
    static const std::string kChosen = " chosen: ";
    const auto chosenAt = text.find(kChosen);
    if (mine && text.compare(0, kCamera.size(), kCamera) == 0 && chosenAt != std::string::npos) {
        std::lock_guard<std::mutex> lock(chosenMutex_);
        chosen_ = text.substr(kCamera.size(), chosenAt - kCamera.size());
    }
    // The loss is written on the session's frame thread; a session that
    // never delivered a frame takes a loss nobody else claimed.
    const std::string lost = BootLogRelay::lostText(text);
    if (!lost.empty() && (mine || !frameThreadKnown_.load())) queue_.markLost(lost);
}

}  // namespace lirra::gst

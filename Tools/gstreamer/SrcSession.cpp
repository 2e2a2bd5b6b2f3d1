/*
 * Runs one camera session: opens the camera through the library, turns its callback frames into
 * timestamped pool buffers, and passes setting changes on. Settings are stored whether or not a
 * camera is open; open() sends the control record, and afterBuffer() later sends the regions that
 * were waiting. A frame goes from onFrame() to frame(), which copies, stamps and queues it for the
 * streaming thread. Delivery needs open(), setFormat() and setPlaying(true) to have happened;
 * until then frames are let go. close() hides the handle from the setters first, then ends the
 * library session without holding a lock.
 */
#include "SrcSession.hpp"

#include "CameraListing.hpp"
#include "LirraDebug.hpp"
#include "Options.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace lirra::gst {
namespace {

// How long the regions set before the start wait after the control record
// went out (the record's first pass would undo a region sent before it).
constexpr std::chrono::milliseconds kRegionSettle{200};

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

// The monotonic time of the pipeline reading lies somewhere between before and after, so the
// midpoint is off by at most half the window: 1000 and 1400 give 1200, within 200.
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
    // With no padding on either side the plane is one block. Otherwise each row is copied by
    // itself, which leaves padding alone: at a width of 1920 and a stride of 2048, row 2 starts at
    // byte 4096.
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

SrcSession::SrcSession(GstBaseSrc* element) : element_(element), controls_(tool::startingControls()) {
    gst_video_info_init(&info_);
}

SrcSession::~SrcSession() {
    // close() returns early without a handle, so a session never opened or already closed can be
    // destroyed the same way.
    close();
}

void SrcSession::setCamera(const std::string& id) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    camera_ = id;
}

std::string SrcSession::camera() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return camera_;
}

void SrcSession::setOrientation(int orientation) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    orientation_ = orientation;
}

int SrcSession::orientation() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return orientation_;
}

void SrcSession::setTuningFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    tuningFile_ = path;
}

std::string SrcSession::tuningFile() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return tuningFile_;
}

void SrcSession::setControl(const tool::ToolControl& control, std::int32_t value) {
    // The property's range is the table's, so GLib has refused anything
    // outside it already.
    std::lock_guard<std::mutex> lock(settingsMutex_);
    // The change is kept even with no camera open; open() then sends the whole record, this change
    // included.
    tool::setControlValue(controls_, control, value);
    if (handle_ != nullptr) lirra_set_controls(handle_, &controls_);
}

std::int32_t SrcSession::control(const tool::ToolControl& control) const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return tool::controlValue(controls_, control);
}

void SrcSession::setRegion(RegionKind kind, const std::string& text) {
    std::optional<tool::Region> region;
    // Parsed before anything is stored: a text that makes parseRegion throw leaves the earlier
    // region and its text in place.
    if (!text.empty()) region = tool::parseRegion(text);
    const auto i = static_cast<std::size_t>(kind);
    std::lock_guard<std::mutex> lock(settingsMutex_);
    regionText_[i] = text;
    regions_[i] = region;
    // Open and past the start's settling: at once. Before that, the start
    // sends every region set.
    if (region && handle_ != nullptr && !regionsPending_) sendRegion(handle_, kind, *region);
}

std::string SrcSession::region(RegionKind kind) const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return regionText_[static_cast<std::size_t>(kind)];
}

void SrcSession::triggerAutofocus() {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    if (handle_ != nullptr) lirra_trigger_autofocus(handle_);
}

// Called with settingsMutex_ held.
void SrcSession::sendRegion(LirraDeviceHandle* handle, RegionKind kind, const tool::Region& region) const {
    // Regions are kept as fractions of the delivered picture and turned into sensor coordinates
    // only here, using orientation_, which is why the lock is required.
    const tool::Region s = tool::pictureToSensorRegion(orientation_, region);
    const auto x = static_cast<float>(s.x);
    const auto y = static_cast<float>(s.y);
    const auto w = static_cast<float>(s.w);
    const auto h = static_cast<float>(s.h);
    switch (kind) {
    case RegionKind::Focus: lirra_set_focus_region(handle, x, y, w, h); break;
    case RegionKind::Autofocus: lirra_set_af_region(handle, x, y, w, h); break;
    case RegionKind::Exposure: lirra_set_exposure_region(handle, x, y, w, h); break;
    }
}

std::string SrcSession::chooseCamera(std::string& failure) const {
    failure.clear();
    // camera() takes settingsMutex_ itself, and the mutex is not recursive, so the caller must not
    // hold it. An id that was set is returned without a look at the list.
    std::string asked = camera();
    if (!asked.empty()) return asked;
    const auto cameras = tool::listedCameras(failure);
    if (!cameras) {
        failure = "cannot list cameras: " + failure;
        return "";
    }
    return tool::firstOpenableCamera(*cameras, failure);
}

bool SrcSession::open(const std::string& id, const OpenChoice& choice, std::string& failure) {
    lirra_open_options options{};
    // Lives until the end of open(), because options carries only a pointer to its characters.
    std::string tuning;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        options.orientation = orientation_;
        tuning = tuningFile_;
    }
    if (choice.scale.numerator == choice.scale.denominator) {
        options.skip_isp_scale = true;  // the sensor's own size
    } else {
        options.isp_scale_numerator = choice.scale.numerator;
        options.isp_scale_denominator = choice.scale.denominator;
    }
    options.fps = choice.fps;
    options.tuning_blob_path = tuning.empty() ? nullptr : tuning.c_str();

    queue_.clear();
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        clock_.restart(choice.fps);
    }
    // Cleared so that the first frame of this session reports its thread to the relay, even if an
    // earlier session had already done so.
    frameThreadKnown_ = false;
    lastLatencyNs_ = 0;
    answeredLatencyNs_ = 0;

    // Joined before lirra_open so that lines logged during the boot can reach bootLine(); the two
    // opening() calls bracket the boot, and the failure path leaves the relay again.
    BootLogRelay::join(this);
    BootLogRelay::opening(this, true);
    GST_INFO_OBJECT(element_, "opening camera %s at %dx%d, %d fps (ISP scale %d/%d)", id.c_str(), choice.width,
                    choice.height, choice.fps, choice.scale.numerator, choice.scale.denominator);
    // Frames may arrive before handle_ is set below; frame() does not use handle_, so it does not
    // depend on that order.
    LirraDeviceHandle* handle = lirra_open(id.c_str(), &options, &SrcSession::onFrame, this);
    BootLogRelay::opening(this, false);
    if (handle == nullptr) {
        failure = lirra_last_error();
        BootLogRelay::leave(this);
        return false;
    }
    std::lock_guard<std::mutex> lock(settingsMutex_);
    // A control changed during the boot found handle_ null and was only stored; sending the record
    // under the same lock picks it up.
    handle_ = handle;
    opened_ = choice;
    // The control record first; the regions follow once it has reached the
    // camera and a frame came after it (afterBuffer).
    lirra_set_controls(handle, &controls_);
    controlsSentAt_ = std::chrono::steady_clock::now();
    // framesQueued_ runs on across sessions, so the count at this moment is kept as the mark: at
    // 500, afterBuffer() waits for 501.
    framesAtControls_ = framesQueued_.load();
    regionsPending_ = std::any_of(regions_.begin(), regions_.end(), [](const auto& r) { return r.has_value(); });
    return true;
}

void SrcSession::close() {
    playing_ = false;
    LirraDeviceHandle* handle = nullptr;
    {
        // Taking the handle out under the lock waits for a send in progress and makes later
        // setters see nullptr, so none of them uses the handle once it is closed.
        std::lock_guard<std::mutex> lock(settingsMutex_);
        handle = handle_;
        handle_ = nullptr;
        opened_.reset();
        regionsPending_ = false;
    }
    if (handle == nullptr) return;
    // Joins the frame thread: no frame callback runs after this.
    lirra_close(handle);
    BootLogRelay::leave(this);
    queue_.clear();
    std::lock_guard<std::mutex> lock(frameMutex_);
    formatSet_ = false;
}

std::optional<OpenChoice> SrcSession::opened() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return opened_;
}

void SrcSession::setFormat(const GstVideoInfo& info) {
    std::lock_guard<std::mutex> lock(frameMutex_);
    info_ = info;
    formatSet_ = true;
}

void SrcSession::setPlaying(bool playing) {
    playing_ = playing;
    if (!playing) queue_.clear();
}

void SrcSession::afterBuffer() {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    if (!regionsPending_ || handle_ == nullptr) return;
    // Both conditions must hold. With a mark of 500, a call at 210 ms sends nothing while the
    // count is still 500, and a call at 150 ms sends nothing even at 505; the next call tries
    // again.
    if (std::chrono::steady_clock::now() - controlsSentAt_ < kRegionSettle || framesQueued_.load() <= framesAtControls_)
        return;
    for (std::size_t i = 0; i < regions_.size(); ++i)
        if (regions_[i]) sendRegion(handle_, static_cast<RegionKind>(i), *regions_[i]);
    // Cleared under the lock that setRegion() takes, so a region is either picked up by this loop
    // or sent by setRegion() itself.
    regionsPending_ = false;
}

bool SrcSession::latency(GstClockTime& min, GstClockTime& max) {
    std::int64_t period = 0;
    std::int64_t known = 0;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        if (!opened_ || handle_ == nullptr) return false;
        period = 1000000000LL / std::max(opened_->fps, 1);
        lirra_telemetry t{};
        // A nonzero return counts as success here. The library's figure comes first, then the last
        // frame's own latency, then one frame period.
        if (lirra_get_telemetry(handle_, &t) != 0 && t.latency_ms > 0) known = std::llround(t.latency_ms * 1e6);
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
    // Recorded before the playing check, so latency() has a figure even while frames are not yet
    // delivered.
    lastLatencyNs_.store(latencyNs, std::memory_order_relaxed);
    if (!playing_.load(std::memory_order_acquire)) return;

    std::unique_ptr<GstClock, ObjectUnref> clock(gst_element_get_clock(GST_ELEMENT(element_)));
    std::unique_ptr<GstBufferPool, ObjectUnref> pool(gst_base_src_get_buffer_pool(element_));
    if (!clock || !pool) return;  // not negotiated yet
    const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(element_));

    // Held to the end of the function, so setFormat() cannot change info_ between the size check
    // and the copy.
    std::lock_guard<std::mutex> lock(frameMutex_);
    if (!formatSet_ || width != GST_VIDEO_INFO_WIDTH(&info_) || height != GST_VIDEO_INFO_HEIGHT(&info_)) return;
    GstBuffer* buffer = nullptr;
    GstBufferPoolAcquireParams params{};
    // A blocking acquire would stall the library's frame thread until downstream returned a
    // buffer.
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
    // NV12 chroma interleaves U and V at half resolution each way: 1920x1080 has 540 rows of 1920
    // bytes.
    copyPlane(static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&video, 1)), GST_VIDEO_FRAME_PLANE_STRIDE(&video, 1), uv,
              uvStride, width, height / 2);
    gst_video_frame_unmap(&video);

    // The frame's age at this moment, taken off the pipeline clock's reading
    // now: its capture on the pipeline's running time.
    const std::int64_t capture = timestampNs - latencyNs;
    const ClockPair pair = readTogether(clock.get());
    // A capture time ahead of the clock reading would give a negative age and push the timestamp
    // into the future, so it counts as zero.
    const std::int64_t age = std::max<std::int64_t>(pair.monotonic - capture, 0);
    // With the pipeline clock at 10.000 s, a base time of 4.000 s and an age of 0.045 s, the
    // running time passed on is 5.955 s.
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
    // Pool buffers are reused, so the flag is written either way instead of relying on what the
    // last use left.
    if (stamp->discont)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    else
        GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DISCONT);
    // The queue takes over the buffer's reference. A false return means an older buffer gave way;
    // the new one is counted below either way.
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
    // A quarter of the answer, but at least 2 ms: after an answer of 40 ms the limit is 50 ms,
    // after 4 ms it is 6 ms. Only a rise triggers the message; a fall does not.
    const std::int64_t margin = std::max<std::int64_t>(answered / 4, 2000000);
    if (now > answered + margin) {
        answeredLatencyNs_.store(0, std::memory_order_relaxed);  // once, until the next query
        gst_element_post_message(GST_ELEMENT(element_), gst_message_new_latency(GST_OBJECT(element_)));
    }
}

// Each line goes to the debug log and, as a "lirra-boot-log" element message, to the bus; only one
// that yields a loss text can also mark the queue.
void SrcSession::bootLine(const std::string& line, const std::string& text, bool mine) {
    GST_INFO_OBJECT(element_, "%s", line.c_str());
    GstStructure* s = gst_structure_new("lirra-boot-log", "line", G_TYPE_STRING, line.c_str(), "text", G_TYPE_STRING,
                                        text.c_str(), nullptr);
    gst_element_post_message(GST_ELEMENT(element_), gst_message_new_element(GST_OBJECT(element_), s));
    // The loss is written on the session's frame thread; a session that
    // never delivered a frame takes a loss nobody else claimed.
    const std::string lost = BootLogRelay::lostText(text);
    if (!lost.empty() && (mine || !frameThreadKnown_.load())) queue_.markLost(lost);
}

}  // namespace lirra::gst

#include "SrcSession.hpp"

#include "CameraClaims.hpp"
#include "LirraDebug.hpp"
#include "Options.hpp"

#include <algorithm>

#ifdef __linux__
#include <pthread.h>
#endif

namespace lirra::gst {
namespace {

// How long the regions set before the start wait after the control record
// went out (the record's first pass would undo a region sent before it).
constexpr std::chrono::milliseconds kRegionSettle{200};

}  // namespace

SrcSession::SrcSession(GstBaseSrc* element) : element_(element), controls_(tool::startingControls()) {
    gst_video_info_init(&info_);
}

SrcSession::~SrcSession() {
    end();
}

bool SrcSession::setCamera(const std::string& id) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    if (started_) return id == camera_;
    camera_ = id;
    return true;
}

std::string SrcSession::camera() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return camera_;
}

bool SrcSession::setOrientation(int orientation) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    if (started_) return orientation == orientation_;
    orientation_ = orientation;
    return true;
}

int SrcSession::orientation() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return orientation_;
}

bool SrcSession::setTuningFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    if (started_) return path == tuningFile_;
    tuningFile_ = path;
    return true;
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

void SrcSession::warnAtStart(const std::string& text) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    startWarnings_.push_back(text);
}

void SrcSession::postWarning(const std::string& text) const {
    GST_ELEMENT_WARNING(element_, RESOURCE, SETTINGS, ("%s", text.c_str()), (nullptr));
}

void SrcSession::begin() {
    std::vector<std::string> warnings;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        started_ = true;
        wanted_.reset();
        warnings.swap(startWarnings_);
    }
    for (const auto& w : warnings) postWarning(w);
}

void SrcSession::end() {
    // The streaming thread has stopped (basesrc joins it before stop), so
    // no new boot starts; one under way ends when the library's open
    // returns, and its session is closed here.
    joinBoot();
    closeSession();
    queue_.clear();
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        formatSet_ = false;
    }
    std::lock_guard<std::mutex> lock(settingsMutex_);
    wanted_.reset();
    started_ = false;
}

void SrcSession::joinBoot() {
    std::lock_guard<std::mutex> lock(bootMutex_);
    if (boot_.joinable()) boot_.join();
}

std::optional<OpenChoice> SrcSession::current() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return wanted_ ? wanted_ : opened_;
}

void SrcSession::setFormat(const GstVideoInfo& info, const OpenChoice& choice) {
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        info_ = info;
        formatSet_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        const bool same = wanted_ && *wanted_ == choice;
        wanted_ = choice;
        if (same) return;
    }
    // Streaming thread: a boot of an earlier format finishes first (a
    // format change in the middle of a boot is rare; the next boot closes
    // what that one opened).
    std::lock_guard<std::mutex> lock(bootMutex_);
    if (boot_.joinable()) boot_.join();
    boot_ = std::thread([this, choice] { boot(choice); });
}

// The boot thread: the session of another format closed, the camera
// claimed and opened. Without a camera id the library chooses (the first
// camera that can be opened, waiting for a close of this process's); the
// id it chose, from its boot log, is claimed then. A failure ends the queue
// with its text, which the streaming thread posts as the error; a stop
// under way has stopped the streaming thread already, so nothing is posted
// then.
void SrcSession::boot(OpenChoice choice) {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "lirrasrc-boot");
#endif
    const bool reopen = opened().has_value();
    if (reopen) {
        GST_INFO_OBJECT(element_, "the format changes to %dx%d at %d fps: the camera is opened again", choice.width,
                        choice.height, choice.fps);
        closeSession();
    }
    queue_.clear();
    const std::string asked = camera();
    if (!asked.empty() && !CameraClaims::claim(asked, this)) {
        queue_.markFailed(CameraClaims::heldText(asked));
        return;
    }
    std::string failure;
    if (!open(asked, choice, failure)) {
        CameraClaims::release(this);
        queue_.markFailed(failure);
        return;
    }
    if (asked.empty()) {
        std::lock_guard<std::mutex> lock(chosenMutex_);
        if (!chosen_.empty()) CameraClaims::claim(chosen_, this);
    }
    // The answer to the latency query may change with the camera's own.
    gst_element_post_message(GST_ELEMENT(element_), gst_message_new_latency(GST_OBJECT(element_)));
}

std::optional<OpenChoice> SrcSession::opened() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return opened_;
}

bool SrcSession::open(const std::string& id, const OpenChoice& choice, std::string& failure) {
    lirra_open_options options{};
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

    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        clock_.restart(choice.fps);
    }
    frameThreadKnown_ = false;
    lastLatencyNs_ = 0;
    answeredLatencyNs_ = 0;
    {
        std::lock_guard<std::mutex> lock(chosenMutex_);
        chosen_.clear();
    }

    BootLogRelay::join(this);
    BootLogRelay::opening(this, true);
    GST_INFO_OBJECT(element_, "opening camera %s at %dx%d, %d fps (ISP scale %d/%d)",
                    id.empty() ? "(the first that can be opened)" : id.c_str(), choice.width, choice.height, choice.fps,
                    choice.scale.numerator, choice.scale.denominator);
    LirraDeviceHandle* handle = lirra_open(id.empty() ? nullptr : id.c_str(), &options, &SrcSession::onFrame, this);
    BootLogRelay::opening(this, false);
    if (handle == nullptr) {
        failure = lirra_last_error();
        BootLogRelay::leave(this);
        return false;
    }
    std::lock_guard<std::mutex> lock(settingsMutex_);
    handle_ = handle;
    opened_ = choice;
    // The control record first; the regions follow once it has reached the
    // camera and a frame came after it (afterBuffer).
    lirra_set_controls(handle, &controls_);
    controlsSentAt_ = std::chrono::steady_clock::now();
    framesAtControls_ = framesQueued_.load();
    regionsPending_ = std::any_of(regions_.begin(), regions_.end(), [](const auto& r) { return r.has_value(); });
    return true;
}

void SrcSession::closeSession() {
    LirraDeviceHandle* handle = nullptr;
    {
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
    CameraClaims::release(this);
    queue_.clear();
}

void SrcSession::setPlaying(bool playing) {
    playing_ = playing;
    if (!playing) queue_.dropBuffers();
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

}  // namespace lirra::gst

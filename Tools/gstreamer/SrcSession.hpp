// One lirrasrc's camera: its settings, the session opened with them, and
// the path of each frame from the library's frame thread into a buffer of
// the source's pool.
//
// Threads:
//  - any thread: the setters and getters (property changes). A control or
//    region change while open is sent at once (lirra_set_controls never
//    waits; a region command is one message on the calling thread). The
//    settings fixed at start are refused between begin() and end();
//  - the state-change thread: begin() (start: returns at once) and end()
//    (stop: waits for a boot under way, then lirra_close);
//  - the streaming thread: setFormat() (negotiation: starts the boot, or a
//    new one for a new format), afterBuffer(), the queue's pop();
//  - the session's boot thread: lirra_open (seconds; without an id the
//    library chooses the camera),
//    or the close and the new open of a format change; one at a time,
//    joined by the next setFormat() that boots and by end();
//  - the library's frame thread: each frame, copied once into a pool
//    buffer, stamped and queued;
//  - the library's boot-log lines arrive through BootLogRelay.
// Locks: settingsMutex_ guards the settings and the handle, and is held
// while a change is sent so that a close cannot end the session under the
// send; frameMutex_ guards the format and the frame clock; bootMutex_ the
// boot thread's object (taken by the streaming and state-change threads
// only, never by the boot thread). None is held while the library opens or
// closes, settingsMutex_ and frameMutex_ never both at once.
#pragma once

#include "BootLogRelay.hpp"
#include "CameraCaps.hpp"
#include "ControlTable.hpp"
#include "FrameClock.hpp"
#include "FrameQueue.hpp"
#include "LirraBridge.h"
#include "PictureRegions.hpp"

#include <gst/base/gstbasesrc.h>
#include <gst/video/video.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lirra::gst {

enum class RegionKind { Focus = 0, Autofocus = 1, Exposure = 2 };

class SrcSession final : public BootLogListener {
public:
    explicit SrcSession(GstBaseSrc* element);
    ~SrcSession();
    SrcSession(const SrcSession&) = delete;
    SrcSession& operator=(const SrcSession&) = delete;

    // Settings. The ones fixed at start return false (and change nothing)
    // between begin() and end().
    bool setCamera(const std::string& id);
    std::string camera() const;
    bool setOrientation(int orientation);
    int orientation() const;
    bool setTuningFile(const std::string& path);
    std::string tuningFile() const;
    void setControl(const tool::ToolControl& control, std::int32_t value);
    std::int32_t control(const tool::ToolControl& control) const;
    // "x,y,w,h" (fractions of the picture as delivered) or "" for none;
    // throws std::invalid_argument for anything else.
    void setRegion(RegionKind kind, const std::string& text);
    std::string region(RegionKind kind) const;
    void triggerAutofocus();
    // A warning for the bus made before the element had one (gst-launch
    // sets properties before the pipeline exists); begin() posts it.
    void warnAtStart(const std::string& text);

    // The source starts: the settings fixed at start are held, the
    // warnings kept for the bus are posted. Touches no camera.
    void begin();
    // The source stops: a boot under way is waited for, the session closed
    // (lirra_close: the frame thread joined; the device close goes on on a
    // thread of the library), queued buffers dropped, the settings free.
    void end();
    bool started() const { return started_.load(); }

    // The negotiated format. A camera not open in it is booted in it on
    // the boot thread (after closing the session of another format); the
    // call returns at once. Frames of another size are not delivered.
    void setFormat(const GstVideoInfo& info, const OpenChoice& choice);
    // The format open or being opened, if any.
    std::optional<OpenChoice> current() const;
    // Frames are delivered only while the pipeline plays.
    void setPlaying(bool playing);
    // After a buffer went out: the regions set before the start follow
    // once the control record has reached the camera.
    void afterBuffer();
    // The latency query's answer: the session's median sensor-to-host
    // latency (one frame period before any is known), and how long a
    // buffer may wait in the queue beyond it. False before negotiation.
    bool latency(GstClockTime& min, GstClockTime& max);

    FrameQueue& queue() { return queue_; }

    void bootLine(const std::string& line, const std::string& text, bool mine) override;

private:
    static void onFrame(const std::uint8_t* y, std::int32_t yStride, const std::uint8_t* uv, std::int32_t uvStride,
                        std::int32_t width, std::int32_t height, std::int64_t timestampNs, void* user,
                        double sensorToHostMs);
    void frame(const std::uint8_t* y, std::int32_t yStride, const std::uint8_t* uv, std::int32_t uvStride,
               std::int32_t width, std::int32_t height, std::int64_t timestampNs, double sensorToHostMs);
    void watchLatency(double sensorToHostMs);
    void sendRegion(LirraDeviceHandle* handle, RegionKind kind, const tool::Region& region) const;
    void postWarning(const std::string& text) const;

    std::optional<OpenChoice> opened() const;
    // The boot thread.
    void boot(OpenChoice choice);
    // id "": the library's choice.
    bool open(const std::string& id, const OpenChoice& choice, std::string& failure);
    // Closes the session (if any); settingsMutex_ not held.
    void closeSession();
    void joinBoot();

    GstBaseSrc* element_;

    mutable std::mutex settingsMutex_;
    std::string camera_;
    int orientation_ = 0;
    std::string tuningFile_;
    lirra_controls controls_;
    std::array<std::string, 3> regionText_;
    std::array<std::optional<tool::Region>, 3> regions_;  // picture fractions
    LirraDeviceHandle* handle_ = nullptr;
    std::optional<OpenChoice> opened_;  // the handle's format
    std::optional<OpenChoice> wanted_;  // the format negotiated last
    std::vector<std::string> startWarnings_;
    bool regionsPending_ = false;
    std::chrono::steady_clock::time_point controlsSentAt_{};
    long long framesAtControls_ = 0;

    std::mutex frameMutex_;
    GstVideoInfo info_{};
    bool formatSet_ = false;
    FrameClock clock_;

    std::mutex bootMutex_;
    std::thread boot_;
    // The camera the library chose for an open without an id, from its boot
    // log (written on the boot thread inside lirra_open, under the
    // library's boot-log lock).
    std::mutex chosenMutex_;
    std::string chosen_;

    std::atomic<bool> started_{false};
    std::atomic<bool> playing_{false};
    std::atomic<bool> frameThreadKnown_{false};
    std::atomic<long long> framesQueued_{0};
    std::atomic<std::int64_t> lastLatencyNs_{0};
    std::atomic<std::int64_t> answeredLatencyNs_{0};

    FrameQueue queue_;
};

}  // namespace lirra::gst

// One lirrasrc's camera: its settings, the session opened with them, and
// the path of each frame from the library's frame thread into a buffer of
// the source's pool.
//
// Threads:
//  - any thread: the setters and getters (property changes). A control or
//    region change while open is sent at once (lirra_set_controls never
//    waits; a region command is one message on the calling thread);
//  - the state-change thread: open() (the whole boot, seconds) and close();
//  - the streaming thread: setFormat(), afterBuffer(), the queue's pop();
//  - the library's frame thread: each frame, copied once into a pool
//    buffer, stamped and queued;
//  - the library's boot-log lines arrive through BootLogRelay.
// Locks: settingsMutex_ guards the settings and the handle, and is held
// while a change is sent so that close() cannot end the session under the
// send; frameMutex_ guards the format and the frame clock. Neither is held
// while the library opens or closes, and never both at once.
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

namespace lirra::gst {

enum class RegionKind { Focus = 0, Autofocus = 1, Exposure = 2 };

class SrcSession final : public BootLogListener {
public:
    explicit SrcSession(GstBaseSrc* element);
    ~SrcSession();
    SrcSession(const SrcSession&) = delete;
    SrcSession& operator=(const SrcSession&) = delete;

    // Settings.
    void setCamera(const std::string& id);
    std::string camera() const;
    void setOrientation(int orientation);
    int orientation() const;
    void setTuningFile(const std::string& path);
    std::string tuningFile() const;
    void setControl(const tool::ToolControl& control, std::int32_t value);
    std::int32_t control(const tool::ToolControl& control) const;
    // "x,y,w,h" (fractions of the picture as delivered) or "" for none;
    // throws std::invalid_argument for anything else.
    void setRegion(RegionKind kind, const std::string& text);
    std::string region(RegionKind kind) const;
    void triggerAutofocus();

    // The camera to open: the one set, or the first listed that can be
    // opened. "" with the reason in 'failure' when there is none.
    std::string chooseCamera(std::string& failure) const;
    // Boots the camera (lirra_open) in the chosen format. On failure
    // returns false with the library's text.
    bool open(const std::string& id, const OpenChoice& choice, std::string& failure);
    // Ends the session (lirra_close: the frame thread joined; the device
    // close goes on on a thread of the library) and drops queued buffers.
    void close();
    std::optional<OpenChoice> opened() const;

    // The negotiated format; frames of another size are not delivered.
    void setFormat(const GstVideoInfo& info);
    // Frames are delivered only while the pipeline plays.
    void setPlaying(bool playing);
    // After a buffer went out: the regions set before the start follow
    // once the control record has reached the camera.
    void afterBuffer();
    // The latency query's answer: the session's median sensor-to-host
    // latency (one frame period before any is known), and how long a
    // buffer may wait in the queue beyond it.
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

    GstBaseSrc* element_;

    mutable std::mutex settingsMutex_;
    std::string camera_;
    int orientation_ = 0;
    std::string tuningFile_;
    lirra_controls controls_;
    std::array<std::string, 3> regionText_;
    std::array<std::optional<tool::Region>, 3> regions_;  // picture fractions
    LirraDeviceHandle* handle_ = nullptr;
    std::optional<OpenChoice> opened_;
    bool regionsPending_ = false;
    std::chrono::steady_clock::time_point controlsSentAt_{};
    long long framesAtControls_ = 0;

    std::mutex frameMutex_;
    GstVideoInfo info_{};
    bool formatSet_ = false;
    FrameClock clock_;

    std::atomic<bool> playing_{false};
    std::atomic<bool> frameThreadKnown_{false};
    std::atomic<long long> framesQueued_{0};
    std::atomic<std::int64_t> lastLatencyNs_{0};
    std::atomic<std::int64_t> answeredLatencyNs_{0};

    FrameQueue queue_;
};

}  // namespace lirra::gst

// One camera as whoever drives it sees it: it takes control messages and
// captures frames of a stream. The simulated depthai-core and an emulated
// device's firmware call it the same way, so that the same scenario shows
// the same picture and the same frame metadata through either. It knows no
// API and no transport: messages come in already decoded, and the caller
// turns a Shot into its own frame type.
//
// Per frame, the caller takes a Shot under its own lock (next() advances
// the automatic modes by one frame), then draws it with a FrameRenderer
// (Renderer.hpp) outside that lock, into a buffer it owns.
//
// Thread: not thread-safe. The owner's lock guards every call; the control
// path (apply) and the stream thread (next) usually hold the same one.
#pragma once

#include "lirra/camera/CameraModel.hpp"
#include "lirra/camera/ControlMessage.hpp"
#include "lirra/camera/SensorResponse.hpp"

namespace lirra::camera {

// The stream the camera captures.
struct StreamFormat {
    int width = 0;  // the picture (the ISP's output)
    int height = 0;
    int sensorWidth = 0;  // the sensor's full resolution: regions arrive in its pixels
    int sensorHeight = 0;
    Orientation orientation = Orientation::Normal;
    double fps = 30.0;
};

// One captured frame, before it is drawn.
struct Shot {
    long long sequence = 0;   // frames captured since the stream started: the counter and marker drawn
    FrameSettings settings;   // what the frame's metadata reports
    PictureSettings picture;  // what the renderer draws (size, orientation, the settings it answers)
};

class Camera {
public:
    // The stream that starts: its size, orientation and rate, and the
    // sensor size that regions are read against. Frame numbers start again
    // at 0; what the controls set so far is kept.
    void setFormat(const StreamFormat& format);
    const StreamFormat& format() const { return format_; }

    // Takes in one control message.
    void apply(const ControlMessage& message);

    // True between a stop of the stream and its start: nothing is captured
    // and nothing captured leaves the camera.
    bool sensorStopped() const { return model_.sensorStopped; }

    // Captures the next frame: its settings (the automatic modes take one
    // step) and the picture to draw.
    Shot next();

    // What the controls have set (read-only, for observers and tests).
    const CameraModel& model() const { return model_; }

private:
    StreamFormat format_;
    CameraModel model_;
    long long sequence_ = 0;
};

}  // namespace lirra::camera

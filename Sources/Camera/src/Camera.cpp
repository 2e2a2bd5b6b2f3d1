/*
 * Keeps the stream's format and frame count around the model, which holds the control state; each
 * next() combines them into one Shot.
 */
#include "lirra/camera/Camera.hpp"

namespace lirra::camera {

void Camera::setFormat(const StreamFormat& format) {
    format_ = format;
    // With either size at 0, the model ignores exposure regions, so the format must be set before
    // one arrives.
    model_.sensorWidth = format.sensorWidth;
    model_.sensorHeight = format.sensorHeight;
    sequence_ = 0;
}

void Camera::apply(const ControlMessage& message) {
    model_.apply(message);
}

Shot Camera::next() {
    Shot shot;
    shot.sequence = sequence_++;
    shot.settings = model_.nextFrame(format_.fps);
    PictureSettings& p = shot.picture;
    p.width = format_.width;
    p.height = format_.height;
    p.orientation = format_.orientation;
    p.brightness = model_.brightness;
    p.contrast = model_.contrast;
    p.saturation = model_.saturation;
    // Taken from this frame's settings, so picture and metadata agree: a manual 50000 us stays
    // 50000 here, while the model's lastExpUs is clamped to 33000.
    p.exposureUs = shot.settings.exposureUs;
    p.iso = shot.settings.iso;
    p.lensPosition = shot.settings.lensPosition;
    p.whiteBalanceK = shot.settings.colorTemperatureK;
    p.sharpness = model_.sharpness;
    p.lumaDenoise = model_.lumaDenoise;
    p.chromaDenoise = model_.chromaDenoise;
    return shot;
}

}  // namespace lirra::camera

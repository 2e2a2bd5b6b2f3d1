// depthai-core's messages in the camera's own terms and back: a control
// message as the camera takes it, the camera node's settings as the stream
// it captures, and a drawn frame as an image frame. The camera unit
// (lirra/camera) knows no depthai-core type; this is the one place that
// translates. Pure functions; any thread.
#pragma once

#include "api/PipelineInspector.hpp"
#include "depthai-shared/common/CameraImageOrientation.hpp"
#include "depthai-shared/datatype/RawCameraControl.hpp"
#include "depthai-shared/datatype/RawImgFrame.hpp"
#include "lirra/camera/Camera.hpp"
#include "lirra/camera/ControlMessage.hpp"
#include "lirra/camera/Renderer.hpp"

namespace dai {

// Every field, and the command mask as it is: the two number their commands
// alike (depthai-core's numbers).
lirra::camera::ControlMessage toCameraMessage(const RawCameraControl& raw);

// AUTO is the sensor's natural orientation.
lirra::camera::Orientation toCameraOrientation(CameraImageOrientation orientation);

// The stream of the pipeline's colour camera: ISP output size, sensor size,
// orientation, rate (30 fps when unset).
lirra::camera::StreamFormat toStreamFormat(const PipelineInspector::CameraDesc& camera);

// The image frame's description of a drawn shot: NV12 layout, sensor
// settings, sequence number. The pixels are already in 'frame.data'.
void describeFrame(RawImgFrame& frame, const lirra::camera::FrameLayout& layout, const lirra::camera::Shot& shot);
// The same for an encoded shot whose JPEG file is 'frame.data': type
// BITSTREAM, the picture's size, stride = width, planes at 0.
void describeEncodedFrame(RawImgFrame& frame, const lirra::camera::FrameLayout& layout, const lirra::camera::Shot& shot);

}  // namespace dai

// The on-device graph: one colour camera streaming NV12 to the host as
// "video", and a host-to-device "control" stream feeding the camera.
#pragma once

#include "LirraBridge.h"

#include <depthai/depthai.hpp>

#include <memory>
#include <string>
#include <vector>

namespace lirra {

struct BuiltPipeline {
    dai::Pipeline pipeline;
    std::shared_ptr<dai::node::ColorCamera> camera;
};

// Builds the graph from the open options and writes the tuning-blob,
// firmware-image and pipeline-graph lines; resets the boot-log time base
// between the tuning-blob line and the firmware-image line. Runs on the
// thread that called lirra_open. Errors other than a rejected tuning blob
// or a failing informational line propagate to the caller.
BuiltPipeline buildPipeline(const lirra_open_options& options);

// Derived camera settings, shared with the tests.
float pipelineFrameRate(std::int32_t fps);
dai::CameraImageOrientation pipelineOrientation(std::int32_t orientation);
bool ispScaleEnabled(const lirra_open_options& options);

// "A · B · C" from node names, each cut after its last "::".
std::string pipelineGraphText(const std::vector<std::string>& nodeNames);

}  // namespace lirra

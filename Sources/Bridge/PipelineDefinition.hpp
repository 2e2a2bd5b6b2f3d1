// The on-device graph: one colour camera streaming NV12 to the host as
// "video" (or, over a slow link, MJPEG from the camera's encoder), and a
// host-to-device "control" stream feeding the camera.
#pragma once

#include "LirraBridge.h"

#include <depthai/depthai.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lirra {

struct BuiltPipeline {
    dai::Pipeline pipeline;
    std::shared_ptr<dai::node::ColorCamera> camera;
};

// Builds the graph from the open options and writes the tuning-blob,
// firmware-image (unless `logFirmware` is false: a warm reopen uploads
// nothing) and pipeline-graph lines; resets the boot-log time base between
// the tuning-blob line and the firmware-image line. Runs on the
// thread that called lirra_open. Errors other than a rejected tuning blob
// or a failing informational line propagate to the caller.
BuiltPipeline buildPipeline(const lirra_open_options& options, bool logFirmware = true);

// The same graph with the camera's video encoded on the device: camera
// `video` → VideoEncoder (MJPEG preset at the pipeline's rate) → its
// `bitstream` to the "video" stream. For a link that cannot carry the NV12
// (Transport.hpp); built after buildPipeline, so it writes only its own
// pipeline-graph line (a tuning blob buildPipeline refused is left out
// again without a line).
BuiltPipeline buildMjpegPipeline(const lirra_open_options& options);

// The firmware image's size is fetched once per process; tests that swap
// the simulated bus's firmware make the next build fetch it again.
void forgetFirmwareSizeForTesting();

// Real tuning blobs are well under a few megabytes; depthai-core reads the
// blob whole into memory, so a larger file is refused.
constexpr std::uintmax_t kMaxTuningBlobBytes = std::uintmax_t{16} << 20;

// Why the file at `path` cannot be a tuning blob (too large, not a regular
// file), or nullopt when it may be handed to depthai-core. A path that does
// not exist is left to depthai-core, whose message names it.
std::optional<std::string> tuningBlobRefusal(const std::string& path);

// Derived camera settings, shared with the tests.
float pipelineFrameRate(std::int32_t fps);
dai::CameraImageOrientation pipelineOrientation(std::int32_t orientation);
bool ispScaleEnabled(const lirra_open_options& options);

// "A · B · C" from node names, each cut after its last "::".
std::string pipelineGraphText(const std::vector<std::string>& nodeNames);

}  // namespace lirra

// The properties records of the three nodes the booted camera runs: the
// colour camera (26 members), the output stream (3) and the input stream
// (3), member for member in the host's order. Readers take any form the
// host's reader takes and ignore bytes after the record, as it does;
// writers use the smallest forms, as the host writes them, so that tests
// can build the pipelines a host sends.
#pragma once

#include "CameraSizes.hpp"

#include <lirra/camera/ControlMessage.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lirra::usbemu::firmware {

// The defaults are those of the project's pipeline: CAM_A, 4K, planar,
// automatic video size, 30 fps, no ISP scaling.
struct ColorCameraProperties {
    lirra::camera::ControlMessage initialControl;
    std::int32_t boardSocket = 0;  // CAM_A; −1 = automatic
    std::string cameraName;
    std::int32_t imageOrientation = 0;  // −1 automatic, normal, mirror, flip, 180°
    std::int32_t colorOrder = 0;
    bool interleaved = false;
    bool fp16 = false;
    std::uint32_t previewHeight = 300;
    std::uint32_t previewWidth = 300;
    std::int32_t videoWidth = -1;  // −1 = automatic
    std::int32_t videoHeight = -1;
    std::int32_t stillWidth = -1;
    std::int32_t stillHeight = -1;
    std::int32_t resolution = 1;  // an index into the host's resolution list; 1 = 4K
    float fps = 30.0f;            // 0 and −1 = automatic (30)
    std::int32_t isp3aFps = 0;
    float sensorCropX = -1.0f;
    float sensorCropY = -1.0f;
    bool previewKeepAspectRatio = true;
    IspScale ispScale;
    std::int32_t numFramesPoolRaw = 3;
    std::int32_t numFramesPoolIsp = 3;
    std::int32_t numFramesPoolVideo = 4;
    std::int32_t numFramesPoolPreview = 4;
    std::int32_t numFramesPoolStill = 4;
    std::optional<bool> rawPacked;
};

struct XLinkOutProperties {
    float maxFpsLimit = -1.0f;
    std::string streamName;
    bool metadataOnly = false;
};

struct XLinkInProperties {
    std::string streamName;
    std::uint32_t maxDataSize = 5 * 1024 * 1024;
    std::uint32_t numFrames = 8;
};

std::optional<ColorCameraProperties> readColorCameraProperties(const std::vector<std::uint8_t>& bytes);
std::optional<XLinkOutProperties> readXLinkOutProperties(const std::vector<std::uint8_t>& bytes);
std::optional<XLinkInProperties> readXLinkInProperties(const std::vector<std::uint8_t>& bytes);

std::vector<std::uint8_t> writeColorCameraProperties(const ColorCameraProperties& properties);
std::vector<std::uint8_t> writeXLinkOutProperties(const XLinkOutProperties& properties);
std::vector<std::uint8_t> writeXLinkInProperties(const XLinkInProperties& properties);

}  // namespace lirra::usbemu::firmware

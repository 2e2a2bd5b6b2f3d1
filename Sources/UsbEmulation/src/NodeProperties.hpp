// The properties records of the nodes the booted camera runs: the colour
// camera (26 members), the output stream (3), the input stream (3) and the
// video encoder (11), member for member in the host's order. Readers take any form the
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

// The encoder's profiles and rate control modes, as the host numbers them.
enum class EncoderProfile : std::int32_t { H264Baseline = 0, H264High = 1, H264Main = 2, H265Main = 3, Mjpeg = 4 };

// The defaults are the host's; setDefaultProfilePreset(fps, MJPEG) sets
// profile MJPEG, quality 95 and the frame rate.
struct VideoEncoderProperties {
    std::int32_t bitrate = 0;  // bit/s, 0 = automatic
    std::int32_t keyframeFrequency = 30;
    std::int32_t maxBitrate = 0;
    std::int32_t numBFrames = 0;
    std::uint32_t numFramesPool = 0;   // 0 = automatic
    std::int32_t outputFrameSize = 0;  // 0 = automatic
    std::int32_t profile = 0;          // EncoderProfile
    std::int32_t quality = 80;         // 0..100
    bool lossless = false;             // JPEG only
    std::int32_t rateControlMode = 0;  // CBR 0, VBR 1 (H.26x only)
    float frameRate = 30.0f;
};

std::optional<ColorCameraProperties> readColorCameraProperties(const std::vector<std::uint8_t>& bytes);
std::optional<XLinkOutProperties> readXLinkOutProperties(const std::vector<std::uint8_t>& bytes);
std::optional<XLinkInProperties> readXLinkInProperties(const std::vector<std::uint8_t>& bytes);

std::vector<std::uint8_t> writeColorCameraProperties(const ColorCameraProperties& properties);
std::vector<std::uint8_t> writeXLinkOutProperties(const XLinkOutProperties& properties);
std::vector<std::uint8_t> writeXLinkInProperties(const XLinkInProperties& properties);
std::optional<VideoEncoderProperties> readVideoEncoderProperties(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> writeVideoEncoderProperties(const VideoEncoderProperties& properties);

}  // namespace lirra::usbemu::firmware

#pragma once

#include <cstdint>

namespace dai {

// Settings of a video encoder node, as they travel to the device (field
// order and defaults as the device reads them).
struct VideoEncoderProperties {
    enum class RateControlMode : int { CBR, VBR };
    enum class Profile : int { H264_BASELINE, H264_HIGH, H264_MAIN, H265_MAIN, MJPEG };

    std::int32_t bitrate = 0;  // bit/s, 0 = automatic
    std::int32_t keyframeFrequency = 30;
    std::int32_t maxBitrate = 0;
    std::int32_t numBFrames = 0;
    std::uint32_t numFramesPool = 0;   // 0 = automatic
    std::int32_t outputFrameSize = 0;  // 0 = automatic
    Profile profile = Profile::H264_BASELINE;
    std::int32_t quality = 80;  // 0..100
    bool lossless = false;      // JPEG only
    RateControlMode rateCtrlMode = RateControlMode::CBR;
    float frameRate = 30.0f;
};

}  // namespace dai

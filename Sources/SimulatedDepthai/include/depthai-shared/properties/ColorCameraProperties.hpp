#pragma once

#include <cstdint>

#include "depthai-shared/common/CameraBoardSocket.hpp"
#include "depthai-shared/common/CameraImageOrientation.hpp"

namespace dai {

// Settings of a colour camera node, as they travel to the device.
struct ColorCameraProperties {
    static constexpr int AUTO = -1;

    // Sensor modes. Sizes: 1080P 1920x1080, 4K 3840x2160, 12MP 4056x3040,
    // 13MP 4208x3120, 720P 1280x720, 800P 1280x800, 1200P 1920x1200,
    // 5MP 2592x1944, 4000x3000, 5312x6000, 48MP 8000x6000, 1440x1080,
    // 1352x1012, 2024x1520.
    enum class SensorResolution : int32_t {
        THE_1080_P = 0,
        THE_4_K,
        THE_12_MP,
        THE_13_MP,
        THE_720_P,
        THE_800_P,
        THE_1200_P,
        THE_5_MP,
        THE_4000X3000,
        THE_5312X6000,
        THE_48_MP,
        THE_1440X1080,
        THE_1352X1012,
        THE_2024X1520,
    };

    enum class ColorOrder : int32_t { BGR, RGB };

    // ISP down-scaling; a zero denominator means "not scaled".
    struct IspScale {
        int32_t horizNumerator = 0;
        int32_t horizDenominator = 0;
        int32_t vertNumerator = 0;
        int32_t vertDenominator = 0;
    };

    CameraBoardSocket boardSocket = CameraBoardSocket::AUTO;
    CameraImageOrientation imageOrientation = CameraImageOrientation::AUTO;
    ColorOrder colorOrder = ColorOrder::BGR;
    bool interleaved = true;
    SensorResolution resolution = SensorResolution::THE_1080_P;
    float fps = 30.0f;
    IspScale ispScale;
    int32_t videoWidth = AUTO;
    int32_t videoHeight = AUTO;
};

}  // namespace dai

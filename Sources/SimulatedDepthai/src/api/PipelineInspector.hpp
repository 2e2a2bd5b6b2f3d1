// Read access to a pipeline's graph for the simulated device: which camera
// runs, which streams exist and what they are linked to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "depthai-shared/properties/ColorCameraProperties.hpp"
#include "depthai-shared/properties/VideoEncoderProperties.hpp"
#include "depthai/pipeline/Pipeline.hpp"

namespace dai {

struct PipelineInspector {
    // A video encoder between the camera's "video" output and an XLinkOut
    // (its "bitstream" output linked).
    struct EncoderDesc {
        VideoEncoderProperties props;
        bool outLinked = false;  // its "out" (EncodedFrame) output feeds an XLinkOut
    };
    struct CameraDesc {
        ColorCameraProperties props;
        int ispWidth = 0;
        int ispHeight = 0;
        std::optional<EncoderDesc> encoder;  // the camera's video encoded on the device
    };
    struct OutStream {
        std::string name;
        bool fromCameraVideo = false;  // linked from the camera's "video" output, or its encoder's bitstream
        bool inputBlocking = true;     // settings of the node's "in" input
        int inputQueueSize = 8;
    };
    struct InStream {
        std::string name;
        std::uint32_t maxDataSize = 0;
        bool toCameraControl = false;      // linked to the camera's "inputControl"
        std::vector<std::string> loopsTo;  // output streams its "out" feeds directly
    };
    struct Description {
        std::optional<CameraDesc> camera;  // the first colour camera, if any
        std::vector<OutStream> outs;
        std::vector<InStream> ins;
    };
    static Description describe(const Pipeline& pipeline);
};

// Sensor size of a resolution.
void sensorSize(ColorCameraProperties::SensorResolution r, int& width, int& height);

}  // namespace dai

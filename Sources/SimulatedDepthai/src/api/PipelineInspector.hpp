// Read access to a pipeline's graph for the simulated device: which camera
// runs, which streams exist and what they are linked to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "depthai-shared/properties/ColorCameraProperties.hpp"
#include "depthai/pipeline/Pipeline.hpp"

namespace dai {

struct PipelineInspector {
    struct CameraDesc {
        ColorCameraProperties props;
        int ispWidth = 0;
        int ispHeight = 0;
    };
    struct OutStream {
        std::string name;
        bool fromCameraVideo = false;  // linked from the camera's "video" output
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

// What the booted camera takes from the pipeline the host sends with
// "setPipelineSchema": the colour camera's size, rate, orientation and
// initial control, the stream its video output goes out on, and the stream
// its control messages come in on. Each node's properties arrive as a
// record (Libnop.hpp) inside the schema's JSON. Pure: the RPC handler calls
// it on the thread that serves "__rpc_main".
#pragma once

#include <lirra/camera/ControlMessage.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace lirra::usbemu::firmware {

struct BootedPipeline {
    std::string videoStream;    // the XLinkOut fed by the camera's video
    std::string controlStream;  // the XLinkIn feeding its control input
    std::uint32_t controlMaxDataSize = 0;
    int sensorWidth = 0, sensorHeight = 0;  // of the chosen sensor resolution
    int width = 0, height = 0;              // of the video output
    double fps = 30;
    lirra::camera::Orientation orientation = lirra::camera::Orientation::Normal;
    int boardSocket = 0;
    lirra::camera::ControlMessage initialControl;
};

// The largest side of a video output the camera produces.
constexpr int kMaxFrameSide = 8192;

// The video output's size as the host computes it for the pipeline it
// built: from the sensor resolution (an index into the host's resolution
// list) and the ISP scale when the video size is automatic (−1), else the
// size given. nullopt for a resolution the host does not list, or a size
// outside 1..kMaxFrameSide.
struct FrameSize {
    int width = 0, height = 0;
};
// Each axis is scaled by numerator/denominator, rounded up, when both are
// positive.
struct IspScale {
    std::int32_t horizNumerator = 0, horizDenominator = 0, vertNumerator = 0, vertDenominator = 0;
};
std::optional<FrameSize> sensorSize(std::int32_t resolution);
std::optional<FrameSize> videoSize(std::int32_t resolution, std::int32_t videoWidth, std::int32_t videoHeight,
                                   const IspScale& scale);

// nullopt, with `error` naming what is wrong, when the schema lacks the
// colour camera, its video stream or its control stream, or when a node's
// properties do not decode or hold values the camera cannot take.
std::optional<BootedPipeline> readPipelineSchema(const nlohmann::json& schema, std::string& error);

}  // namespace lirra::usbemu::firmware

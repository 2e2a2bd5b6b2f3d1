// What the booted camera takes from the pipeline the host sends with
// "setPipelineSchema": the colour camera's size, rate, orientation and
// initial control, the stream its video output goes out on (straight, or
// through a VideoEncoder in its MJPEG profile, linked by its `bitstream`
// output), and the stream its control messages come in on. Each node's properties arrive as a
// record (Libnop.hpp) inside the schema's JSON. Pure: the RPC handler calls
// it on the thread that serves "__rpc_main".
#pragma once

#include "CameraSizes.hpp"

#include <lirra/camera/ControlMessage.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace lirra::usbemu::firmware {

// A video encoder in its MJPEG profile between the camera's video output
// and the video stream: each frame goes out as one JPEG file.
struct MjpegEncoding {
    int quality = 95;
    bool lossless = false;
};

struct BootedPipeline {
    std::string videoStream;    // the XLinkOut fed by the camera's video (or by its encoder's bitstream)
    std::string controlStream;  // the XLinkIn feeding its control input
    std::uint32_t controlMaxDataSize = 0;
    int sensorWidth = 0, sensorHeight = 0;  // of the chosen sensor resolution
    int width = 0, height = 0;              // of the video output
    double fps = 30;
    lirra::camera::Orientation orientation = lirra::camera::Orientation::Normal;
    int boardSocket = 0;
    lirra::camera::ControlMessage initialControl;
    std::optional<MjpegEncoding> mjpeg;  // none: raw NV12
};

// nullopt, with `error` naming what is wrong, when the schema lacks the
// colour camera, its video stream or its control stream, or when a node's
// properties do not decode or hold values the camera cannot take.
std::optional<BootedPipeline> readPipelineSchema(const nlohmann::json& schema, std::string& error);

}  // namespace lirra::usbemu::firmware

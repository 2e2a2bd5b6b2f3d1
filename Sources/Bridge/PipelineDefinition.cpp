#include "PipelineDefinition.hpp"

#include "BridgeState.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace lirra {

namespace {

constexpr const char* kVideoStream = "video";
constexpr const char* kControlStream = "control";
constexpr float kMaxFrameRate = 42.0f;

// Indexed by the orientation option minus 1.
constexpr dai::CameraImageOrientation kOrientations[3] = {
    dai::CameraImageOrientation::ROTATE_180_DEG,
    dai::CameraImageOrientation::HORIZONTAL_MIRROR,
    dai::CameraImageOrientation::VERTICAL_FLIP,
};

// The size of depthai-core's embedded firmware image, fetched once per
// process (and again only when DEPTHAI_DEVICE_BINARY names another file):
// the fetch unpacks and copies the whole image, the device constructor
// fetches it again for the upload, and the size does not change. A fetch
// that throws is tried again by the next open.
std::mutex gFirmwareSizeMutex;
std::optional<std::size_t> gFirmwareSize;  // guarded by gFirmwareSizeMutex
std::string gFirmwareSizeSource;           // the DEPTHAI_DEVICE_BINARY it was fetched with

std::optional<std::size_t> embeddedFirmwareSize() {
    const char* binary = std::getenv("DEPTHAI_DEVICE_BINARY");
    const std::string source = binary != nullptr ? binary : "";
    std::lock_guard<std::mutex> lock(gFirmwareSizeMutex);
    if (!gFirmwareSize || gFirmwareSizeSource != source) {
        gFirmwareSize.reset();
        try {
            gFirmwareSize = dai::DeviceBase::getEmbeddedDeviceBinary(false, dai::OpenVINO::VERSION_UNIVERSAL).size();
            gFirmwareSizeSource = source;
        } catch (...) {
        }
    }
    return gFirmwareSize;
}

void logFirmwareImage() {
    // Informational only: the device constructor performs the upload itself.
    const auto size = embeddedFirmwareSize();
    if (!size) return;
    char line[160];
    std::snprintf(line, sizeof line,
                  "firmware image: %.1f MB (embedded in app, uploaded to VPU RAM \xE2\x80\x94 flash is never touched)",
                  static_cast<double>(*size) / 1048576.0);
    bootLog(line);
}

void logPipelineGraph(const dai::Pipeline& pipeline) {
    try {
        dai::PipelineSchema schema;
        dai::Assets assets;
        std::vector<std::uint8_t> assetStorage;
        pipeline.serialize(schema, assets, assetStorage);  // always the libnop form
        std::vector<std::string> names;
        names.reserve(schema.nodes.size());
        for (const auto& entry : schema.nodes) names.push_back(entry.second.name);
        bootLog("pipeline graph: " + pipelineGraphText(names));
    } catch (...) {
    }
}

}  // namespace

void forgetFirmwareSizeForTesting() {
    std::lock_guard<std::mutex> lock(gFirmwareSizeMutex);
    gFirmwareSize.reset();
}

std::optional<std::string> tuningBlobRefusal(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // A path that cannot be examined is left to depthai-core, which names it.
    if (error || !std::filesystem::exists(status)) return std::nullopt;
    if (!std::filesystem::is_regular_file(status)) return "not a regular file: " + path;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    if (size > kMaxTuningBlobBytes)
        return std::to_string(size) + " bytes, more than the " + std::to_string(kMaxTuningBlobBytes >> 20) +
               " MiB a tuning blob can be: " + path;
    return std::nullopt;
}

float pipelineFrameRate(std::int32_t fps) {
    if (fps < 1) return 1.0f;
    if (fps >= 42) return kMaxFrameRate;
    return static_cast<float>(fps);
}

dai::CameraImageOrientation pipelineOrientation(std::int32_t orientation) {
    const auto index = static_cast<std::uint32_t>(orientation) - 1u;
    return index < 3u ? kOrientations[index] : dai::CameraImageOrientation::NORMAL;
}

bool ispScaleEnabled(const lirra_open_options& options) {
    // Only the lowest bit of the flag byte is read: a host may hand over any
    // byte value, which is not a valid C++ bool to load.
    unsigned char skip = 0;
    std::memcpy(&skip, &options.skip_isp_scale, 1);
    return (skip & 1u) == 0 && options.isp_scale_numerator >= 1 && options.isp_scale_denominator >= 1;
}

std::string pipelineGraphText(const std::vector<std::string>& nodeNames) {
    std::string text;
    for (const std::string& name : nodeNames) {
        if (!text.empty()) text += " \xC2\xB7 ";
        const auto cut = name.rfind("::");
        text += cut == std::string::npos ? name : name.substr(cut + 2);
    }
    return text;
}

namespace {

// The camera, its video to the "video" stream (straight, or through the
// encoder), the "control" stream to the camera.
std::shared_ptr<dai::node::ColorCamera> createNodes(dai::Pipeline& pipeline, const lirra_open_options& options,
                                                    bool mjpeg) {
    auto camera = pipeline.create<dai::node::ColorCamera>();
    camera->setBoardSocket(dai::CameraBoardSocket::CAM_A);
    camera->setResolution(dai::ColorCameraProperties::SensorResolution::THE_4_K);
    camera->setInterleaved(false);
    camera->setFps(pipelineFrameRate(options.fps));
    if (ispScaleEnabled(options)) camera->setIspScale(options.isp_scale_numerator, options.isp_scale_denominator);
    camera->setImageOrientation(pipelineOrientation(options.orientation));

    std::shared_ptr<dai::node::VideoEncoder> encoder;
    if (mjpeg) {
        encoder = pipeline.create<dai::node::VideoEncoder>();
        encoder->setDefaultProfilePreset(pipelineFrameRate(options.fps), dai::VideoEncoderProperties::Profile::MJPEG);
        camera->video.link(encoder->input);
    }

    auto videoOut = pipeline.create<dai::node::XLinkOut>();
    videoOut->setStreamName(kVideoStream);
    videoOut->input.setBlocking(false);
    videoOut->input.setQueueSize(1);
    (encoder ? encoder->bitstream : camera->video).link(videoOut->input);

    auto controlIn = pipeline.create<dai::node::XLinkIn>();
    controlIn->setStreamName(kControlStream);
    controlIn->out.link(camera->inputControl);
    return camera;
}

}  // namespace

BuiltPipeline buildPipeline(const lirra_open_options& options, bool logFirmware) {
    BuiltPipeline built;
    dai::Pipeline& pipeline = built.pipeline;

    if (options.tuning_blob_path != nullptr && options.tuning_blob_path[0] != '\0') {
        const std::string path = options.tuning_blob_path;
        try {
            // depthai-core reads the blob whole into memory: anything that is
            // not a plain file of a tuning blob's size is refused before.
            if (const auto refusal = tuningBlobRefusal(path)) throw std::runtime_error(*refusal);
            pipeline.setCameraTuningBlobPath(path);
            bootLog("camera tuning blob: " + path);
        } catch (const std::exception& e) {
            bootLog(std::string("tuning blob ignored (") + e.what() + ") \xE2\x80\x94 using defaults");
        }
    }

    auto camera = createNodes(pipeline, options, false);

    // Lines from here on count from this open.
    resetBootLogTimeBase();
    if (logFirmware) logFirmwareImage();
    logPipelineGraph(pipeline);

    built.camera = std::move(camera);
    return built;
}

BuiltPipeline buildMjpegPipeline(const lirra_open_options& options) {
    BuiltPipeline built;
    if (options.tuning_blob_path != nullptr && options.tuning_blob_path[0] != '\0') {
        const std::string path = options.tuning_blob_path;
        try {
            if (!tuningBlobRefusal(path)) built.pipeline.setCameraTuningBlobPath(path);
        } catch (const std::exception&) {
        }
    }
    built.camera = createNodes(built.pipeline, options, true);
    logPipelineGraph(built.pipeline);
    return built;
}

}  // namespace lirra

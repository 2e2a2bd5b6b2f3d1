// Fuzz target: the booted camera's codecs, which read whatever the host
// (or a broken host) writes. The same bytes go to each of them as a stream
// message (trailer, then the control or frame record in it), a bare record
// (skipped value by value, read as node properties), a remote call (decoded
// and answered) and a msgpack pipeline schema. None may crash, read out of
// range or loop; what decodes must write back to bytes that decode to the
// same thing, and every answer must be a well-formed response.
#include "NanoRpc.hpp"
#include "NodeProperties.hpp"
#include "NopReader.hpp"
#include "PipelineSchema.hpp"
#include "StreamMessage.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

using namespace lirra::usbemu::firmware;

void check(bool condition) {
    if (!condition) std::abort();
}

void message(const std::uint8_t* data, std::size_t size) {
    const auto view = parseMessage(data, size);
    if (!view) return;
    check(view->payload == data && view->payloadSize + view->metadataSize + kTrailerSize == size);
    check(view->metadata == data + view->payloadSize);
    if (const auto control = decodeCameraControl(view->metadata, view->metadataSize)) {
        const auto bytes = encodeCameraControl(*control);
        const auto again = decodeCameraControl(bytes.data(), bytes.size());
        check(again && encodeCameraControl(*again) == bytes);
    }
    if (const auto image = decodeImageMetadata(view->metadata, view->metadataSize)) {
        const auto bytes = imageMetadata(image->record);
        check(bytes.size() == kImageMetadataSize);
        const auto again = decodeImageMetadata(bytes.data(), bytes.size());
        check(again && imageMetadata(again->record) == bytes);
    }
}

void record(const std::uint8_t* data, std::size_t size) {
    NopReader reader(data, size);
    std::size_t before = reader.offset();
    while (reader.remaining() > 0 && reader.skip()) {
        check(reader.offset() > before);
        before = reader.offset();
    }
    const std::vector<std::uint8_t> bytes(data, data + size);
    if (const auto camera = readColorCameraProperties(bytes)) {
        const auto written = writeColorCameraProperties(*camera);
        const auto again = readColorCameraProperties(written);
        check(again && writeColorCameraProperties(*again) == written);
    }
    if (const auto in = readXLinkInProperties(bytes))
        check(readXLinkInProperties(writeXLinkInProperties(*in)).has_value());
    if (const auto out = readXLinkOutProperties(bytes))
        check(readXLinkOutProperties(writeXLinkOutProperties(*out)).has_value());
}

void call(const std::uint8_t* data, std::size_t size) {
    static const RpcServer server = [] {
        RpcServer s;
        s.on("setLogLevel", [](const nlohmann::json& args) { return rpcValue(args); });
        s.on("isPipelineRunning", [](const nlohmann::json&) { return rpcValue(false); });
        s.on("setPipelineSchema", [](const nlohmann::json& args) {
            std::string error;
            if (args.empty() || !readPipelineSchema(args[0], error)) throw std::runtime_error(error);
            return rpcVoid();
        });
        return s;
    }();
    const auto request = decodeRpcRequest(data, size);
    if (request) check(request->args.is_array());
    const auto response = server.answer(data, size);
    const auto decoded = decodeMsgpack(response.data(), response.size());
    check(decoded && decoded->is_array() && decoded->size() >= 3);
    check((*decoded)[0] == 1 && (*decoded)[1] == 2);
    // A request that does not decode is always answered with a failure.
    if (!request) check((*decoded)[2] == 0 && decoded->size() == 4 && (*decoded)[3].is_string());
}

void schema(const std::uint8_t* data, std::size_t size) {
    const auto json = decodeMsgpack(data, size);
    if (!json) return;
    std::string error;
    const auto pipeline = readPipelineSchema(*json, error);
    check(pipeline.has_value() == error.empty());
    if (!pipeline) return;
    check(pipeline->width >= 1 && pipeline->width <= kMaxFrameSide);
    check(pipeline->height >= 1 && pipeline->height <= kMaxFrameSide);
    check(std::isfinite(pipeline->fps) && pipeline->fps > 0);
    check(!pipeline->videoStream.empty() && !pipeline->controlStream.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    message(data, size);
    record(data, size);
    call(data, size);
    schema(data, size);
    return 0;
}

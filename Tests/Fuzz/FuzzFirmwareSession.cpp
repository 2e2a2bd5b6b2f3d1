// Fuzz target: the booted camera's firmware as the host's bytes reach it.
// After a fixed opening (ping, the streams the host creates, the pipeline
// set), the first input byte chooses where the rest goes: straight onto the
// XLink byte stream (headers, payloads, any event types and sizes), as one
// remote call on "__rpc_main", or as one message on the control stream.
// Nothing may crash, hang or read out of range; every complete host write
// is answered, and what the firmware queues for the host is whole events.
#include "BootedFirmware.hpp"
#include "NanoRpc.hpp"
#include "NodeProperties.hpp"
#include "XLinkWire.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace lirra::usbemu;
using Bytes = std::vector<std::uint8_t>;

void check(bool condition) {
    if (!condition) std::abort();
}

FirmwareEvent send(BootedFirmware& firmware, std::int32_t type, const char* stream, std::uint32_t id,
                   const Bytes& payload = {}, std::uint32_t size = 0) {
    xlink::EventHeader h;
    h.type = type;
    h.streamName = stream;
    h.streamId = id;
    h.size = payload.empty() ? size : static_cast<std::uint32_t>(payload.size());
    const auto header = xlink::encode(h);
    FirmwareEvent event = firmware.hostWrote(header.data(), header.size());
    if (!payload.empty()) event = firmware.hostWrote(payload.data(), payload.size());
    return event;
}

Bytes call(const char* name, const nlohmann::json& args) {
    return nlohmann::json::to_msgpack(nlohmann::json::array({1, 1, firmware::rpcFunctionId(name), args}));
}

// The library's pipeline at a small size: camera → "video", "control" → camera.
nlohmann::json schema() {
    firmware::ColorCameraProperties camera;
    camera.ispScale = {1, 16, 1, 16};
    firmware::XLinkOutProperties out;
    out.streamName = "video";
    firmware::XLinkInProperties in;
    in.streamName = "control";
    const auto node = [](int id, const char* name, const Bytes& properties) {
        return nlohmann::json::array({id, {{"id", id}, {"name", name}, {"properties", properties}}});
    };
    const auto link = [](int from, const char* output, int to, const char* input) {
        return nlohmann::json{{"node1Id", from}, {"node1Output", output}, {"node2Id", to}, {"node2Input", input}};
    };
    return {{"connections", {link(2, "out", 0, "inputControl"), link(0, "video", 1, "in")}},
            {"nodes",
             {node(0, "ColorCamera", firmware::writeColorCameraProperties(camera)),
              node(1, "XLinkOut", firmware::writeXLinkOutProperties(out)),
              node(2, "XLinkIn", firmware::writeXLinkInProperties(in))}}};
}

// Splits what the firmware queued into events; every one must be whole.
void drain(BootedFirmware& firmware) {
    const Bytes bytes = firmware.take(firmware.pending());
    std::size_t at = 0;
    while (at < bytes.size()) {
        check(at + xlink::kHeaderSize <= bytes.size());
        const xlink::EventHeader h = xlink::decode(&bytes[at]);
        at += xlink::kHeaderSize;
        if (h.type == xlink::kWriteReq) at += h.size;
        check(at <= bytes.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    BootedFirmware firmware(BootedCameraSettings{});
    send(firmware, xlink::kPingReq, "", 0);
    send(firmware, xlink::kCreateStreamReq, "__rpc_main", 0, {}, 5242880);
    send(firmware, xlink::kCreateStreamReq, "control", 4, {}, 5294080);
    send(firmware, xlink::kCreateStreamReq, "video", 5, {}, 64);
    send(firmware, xlink::kWriteReq, "__rpc_main", 0, call("setPipelineSchema", nlohmann::json::array({schema()})));
    drain(firmware);
    const Bytes rest(data + 1, data + size);
    switch (data[0] % 3) {
    case 0: firmware.hostWrote(rest.data(), rest.size()); break;
    case 1:
        if (rest.empty()) break;
        send(firmware, xlink::kWriteReq, "__rpc_main", 0, rest);
        // A call is always answered: acknowledgement, release, answer.
        check(firmware.pending() > 2 * xlink::kHeaderSize);
        break;
    default:
        if (!rest.empty()) send(firmware, xlink::kWriteReq, "control", 4, rest);
        break;
    }
    drain(firmware);
    firmware.stop();
    return 0;
}

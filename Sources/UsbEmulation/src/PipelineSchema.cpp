// The pipeline the booted camera runs (see PipelineSchema.hpp).
#include "PipelineSchema.hpp"

#include "NodeProperties.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace lirra::usbemu::firmware {
namespace {

using nlohmann::json;

// Counts as a request for the default in two places: orientationOf takes it as Normal and
// applyCamera, comparing it as -1.0f, turns it into 30 frames per second.
constexpr std::int32_t kAuto = -1;

// Sets `error` and returns false, for `return failed(error, "…");`.
bool failed(std::string& error, std::string message)
{
    error = std::move(message);
    return false;
}

// The value as a signed 64-bit integer, or nullopt for anything that is not a JSON integer: 3
// passes, while 3.0, "3" and true do not.
std::optional<std::int64_t> integer(const json& value)
{
    // The unsigned case has to come first, because is_number_integer is also true for unsigned
    // numbers. Read directly as signed, 9223372036854775808 would turn negative; here it gives
    // nullopt.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// A missing key and a value that is not a string both give an empty string, so a bad name is no
// error here. It shows up later, when no lookup by name matches it.
std::string text(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The properties' bytes: an array of byte values (what the host sends), or
// a binary value.
std::optional<std::vector<std::uint8_t>> bytesOf(const json& value)
{
    if (value.is_binary()) return std::vector<std::uint8_t>(value.get_binary().begin(), value.get_binary().end());
    if (!value.is_array()) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(value.size());
    for (const json& element : value) {
        const auto byte = integer(element);
        // One bad element refuses the whole array: 0 and 255 pass, while -1, 256 and 1.5 do not.
        if (!byte || *byte < 0 || *byte > 0xff) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(*byte));
    }
    return bytes;
}

// Holds its own copy of the property bytes; they are decoded only once readPipeline knows which
// nodes the video and control paths use.
struct Node {
    std::int64_t id = 0;
    std::string name;  // the node's type
    std::vector<std::uint8_t> properties;
};

// A directed link: `output` belongs to node `from`, `input` to node `to`.
struct Connection {
    std::int64_t from = 0;
    std::string output;
    std::int64_t to = 0;
    std::string input;
};

// "nodes": [[id, {"id", "name", "properties", …}], …].
bool readNodes(const json& schema, std::vector<Node>& nodes, std::string& error)
{
    const auto list = schema.find("nodes");
    if (list == schema.end() || !list->is_array()) return failed(error, "the schema has no node list");
    for (const json& entry : *list) {
        // The shape is checked before entry[1] is touched, since indexing a const array past its
        // end is undefined.
        if (!entry.is_array() || entry.size() != 2 || !entry[1].is_object())
            return failed(error, "a node entry is not an [id, node] pair");
        const json& info = entry[1];
        // The id inside the node wins, and the pair's first element counts only when "id" is
        // absent. An "id" that is present but not an integer fails the node instead of falling
        // back.
        const auto id = info.contains("id") ? integer(info["id"]) : integer(entry[0]);
        // Missing properties become nullopt and fail below, whereas an empty array passes and is
        // left to the node's decoder.
        const auto properties = info.contains("properties") ? bytesOf(info["properties"]) : std::nullopt;
        if (!id || !properties) return failed(error, "a node has no integer id or no property bytes");
        nodes.push_back({*id, text(info, "name"), *properties});
    }
    return true;
}

// "connections": [{node1Id, node1Output, node2Id, node2Input, …}, …].
bool readConnections(const json& schema, std::vector<Connection>& connections, std::string& error)
{
    const auto list = schema.find("connections");
    if (list == schema.end() || !list->is_array()) return failed(error, "the schema has no connection list");
    for (const json& entry : *list) {
        // The contains test must precede the indexing, because operator[] on a const object
        // requires the key to exist. The ids are mandatory; the output and input names may come
        // back empty and then match no link.
        const auto from = entry.is_object() && entry.contains("node1Id") ? integer(entry["node1Id"]) : std::nullopt;
        const auto to = entry.is_object() && entry.contains("node2Id") ? integer(entry["node2Id"]) : std::nullopt;
        if (!from || !to) return failed(error, "a connection does not name its two nodes");
        connections.push_back({*from, text(entry, "node1Output"), *to, text(entry, "node2Input")});
    }
    return true;
}

// The nodes by id; ids are unique in a pipeline.
using NodeIndex = std::map<std::int64_t, const Node*>;

// An unknown id and a node of another type both give nullptr.
const Node* findNode(const NodeIndex& index, std::int64_t id, const char* name)
{
    const auto it = index.find(id);
    return it != index.end() && it->second->name == name ? it->second : nullptr;
}

// The connection from a `fromName` node's `output` to a `toName` node's
// `input` (the receiving node fixed to `toId` when given).
const Connection* findConnection(const NodeIndex& index, const std::vector<Connection>& connections,
                                 const char* fromName, const char* output, const char* toName, const char* input,
                                 std::optional<std::int64_t> toId = std::nullopt)
{
    // The first match in schema order wins. The result points into `connections`, so that vector
    // must not change while the result is in use.
    for (const Connection& c : connections) {
        if (c.output != output || c.input != input || (toId && c.to != *toId)) continue;
        // A link whose ends are missing from the index or have another type is passed over, not
        // reported as an error.
        if (findNode(index, c.from, fromName) && findNode(index, c.to, toName)) return &c;
    }
    return nullptr;
}

// Serves only to choose the more precise of two error messages in readPipeline.
bool hasNamed(const std::vector<Node>& nodes, const char* name)
{
    for (const Node& node : nodes)
        if (node.name == name) return true;
    return false;
}

std::optional<lirra::camera::Orientation> orientationOf(std::int32_t value)
{
    using lirra::camera::Orientation;
    switch (value) {
    case kAuto:
    case 0: return Orientation::Normal;
    case 1: return Orientation::HorizontalMirror;
    case 2: return Orientation::VerticalFlip;
    case 3: return Orientation::Rotate180;
    default: return std::nullopt;
    }
}

// The camera's settings into `out`.
bool applyCamera(const ColorCameraProperties& camera, BootedPipeline& out, std::string& error)
{
    // Everything that can be refused is checked before the first write to `out`.
    const auto sensor = sensorSize(camera.resolution);
    if (!sensor) return failed(error, "unknown sensor resolution " + std::to_string(camera.resolution));
    const auto video = videoSize(camera.resolution, camera.videoWidth, camera.videoHeight, camera.ispScale);
    if (!video) return failed(error, "the video size is out of range");
    const auto orientation = orientationOf(camera.imageOrientation);
    if (!orientation) return failed(error, "unknown image orientation " + std::to_string(camera.imageOrientation));
    // Both 0 and -1 mean 30 frames per second. Other values go on to the next check, which refuses
    // NaN, infinity and negatives such as -2.
    const double fps = camera.fps == 0.0f || camera.fps == static_cast<float>(kAuto) ? 30.0 : camera.fps;
    if (!std::isfinite(fps) || fps <= 0) return failed(error, "the frame rate is not a positive number");
    out.sensorWidth = sensor->width;
    out.sensorHeight = sensor->height;
    out.width = video->width;
    out.height = video->height;
    out.fps = fps;
    out.orientation = *orientation;
    out.boardSocket = camera.boardSocket;
    out.initialControl = camera.initialControl;
    return true;
}

bool readPipeline(const json& schema, BootedPipeline& out, std::string& error)
{
    std::vector<Node> nodes;
    std::vector<Connection> connections;
    if (!schema.is_object()) return failed(error, "the schema is not a map");
    if (!readNodes(schema, nodes, error) || !readConnections(schema, connections, error)) return false;
    // The index points at the elements of `nodes`, so it is built after readNodes has filled the
    // vector; adding a node later could move them and leave the pointers dangling.
    NodeIndex index;
    for (const Node& node : nodes)
        if (!index.emplace(node.id, &node).second)
            return failed(error, "two nodes have the id " + std::to_string(node.id));

    // The camera's video reaches an XLinkOut straight, or through an
    // encoder whose bitstream the XLinkOut takes.
    const Connection* video = findConnection(index, connections, "ColorCamera", "video", "XLinkOut", "in");
    // Stays null when the camera feeds the XLinkOut directly, and from here on decides between raw
    // and MJPEG output. A direct link takes precedence over an encoder.
    const Connection* encoded = nullptr;
    if (!video) {
        encoded = findConnection(index, connections, "VideoEncoder", "bitstream", "XLinkOut", "in");
        if (!encoded && findConnection(index, connections, "VideoEncoder", "out", "XLinkOut", "in"))
            return failed(error, "the VideoEncoder's out output is not emulated (link its bitstream output)");
        // Fixing the receiver to encoded->from makes both links meet at the same encoder, not
        // merely at two nodes of that type.
        if (encoded)
            video = findConnection(index, connections, "ColorCamera", "video", "VideoEncoder", "in", encoded->from);
    }
    if (!video && !hasNamed(nodes, "ColorCamera")) return failed(error, "the pipeline has no ColorCamera");
    if (!video) return failed(error, "no XLinkOut is fed by the ColorCamera's video output");
    const std::int64_t cameraId = video->from;
    // With an encoder, video->to is the encoder, so the stream's node comes from the second link:
    // camera 0 to encoder 2 to XLinkOut 3 gives cameraId 0 and outputId 3.
    const std::int64_t outputId = encoded ? encoded->to : video->to;
    // The control link must end at the very camera that supplies the video, hence cameraId.
    const Connection* control =
        findConnection(index, connections, "XLinkIn", "out", "ColorCamera", "inputControl", cameraId);
    if (!control) return failed(error, "no XLinkIn feeds the ColorCamera's control input");

    if (encoded) {
        // findNode cannot return null here or in the calls below: findConnection only returns
        // links whose two ends passed this same lookup.
        const auto encoder = readVideoEncoderProperties(findNode(index, encoded->from, "VideoEncoder")->properties);
        if (!encoder) return failed(error, "the VideoEncoder's properties do not decode");
        if (encoder->profile != static_cast<std::int32_t>(EncoderProfile::Mjpeg))
            return failed(error, "the VideoEncoder's profile " + std::to_string(encoder->profile) +
                                     " is not emulated (MJPEG only)");
        if (encoder->quality < 0 || encoder->quality > 100)
            return failed(error, "the VideoEncoder's quality " + std::to_string(encoder->quality) + " is not 0..100");
        out.mjpeg = MjpegEncoding{encoder->quality, encoder->lossless};
    }
    const auto camera = readColorCameraProperties(findNode(index, cameraId, "ColorCamera")->properties);
    if (!camera) return failed(error, "the ColorCamera's properties do not decode");
    const auto output = readXLinkOutProperties(findNode(index, outputId, "XLinkOut")->properties);
    // A record that decodes but has an empty stream name is refused under the same message; the
    // XLinkIn below is treated alike.
    if (!output || output->streamName.empty()) return failed(error, "the XLinkOut's properties do not decode");
    const auto input = readXLinkInProperties(findNode(index, control->from, "XLinkIn")->properties);
    if (!input || input->streamName.empty()) return failed(error, "the XLinkIn's properties do not decode");
    // The last step that can fail, so the stream names are set only once the camera's settings are
    // accepted.
    if (!applyCamera(*camera, out, error)) return false;
    out.videoStream = output->streamName;
    out.controlStream = input->streamName;
    out.controlMaxDataSize = input->maxDataSize;
    return true;
}

}  // namespace

std::optional<BootedPipeline> readPipelineSchema(const json& schema, std::string& error)
{
    // readPipeline may already have set `mjpeg` when a later step fails, so it fills a local that
    // is dropped on failure.
    BootedPipeline out;
    if (!readPipeline(schema, out, error)) return std::nullopt;
    return out;
}

}  // namespace lirra::usbemu::firmware

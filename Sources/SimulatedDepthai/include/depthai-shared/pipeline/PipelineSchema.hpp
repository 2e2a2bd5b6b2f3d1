#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "tl/optional.hpp"

namespace dai {

// One link of the pipeline graph: node1's output to node2's input.
struct NodeConnectionSchema {
    int64_t node1Id = -1;
    std::string node1OutputGroup;
    std::string node1Output;
    int64_t node2Id = -1;
    std::string node2InputGroup;
    std::string node2Input;
};

// Pipeline-wide settings.
struct GlobalProperties {
    double leonCssFrequencyHz = 700 * 1000 * 1000;
    double leonMssFrequencyHz = 700 * 1000 * 1000;
    tl::optional<std::string> pipelineName;
    tl::optional<std::string> pipelineVersion;
    tl::optional<std::uint32_t> cameraTuningBlobSize;
    std::string cameraTuningBlobUri;
    int32_t xlinkChunkSize = -1;
};

// One input or output of a node.
struct NodeIoInfo {
    enum class Type { MSender, SSender, MReceiver, SReceiver };
    std::string group;
    std::string name;
    Type type = Type::SReceiver;
    bool blocking = true;
    int queueSize = 8;
    bool waitForMessage = false;
    uint32_t id = 0;
};

// Hash of an (io group, io name) key.
struct IoInfoKey {
    std::size_t operator()(const std::tuple<std::string, std::string>& k) const {
        const std::size_t h1 = std::hash<std::string>()(std::get<0>(k));
        const std::size_t h2 = std::hash<std::string>()(std::get<1>(k));
        return h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2));
    }
};

// One node: its id, its type name ("ColorCamera", "XLinkOut", ...), its
// serialised properties and its inputs and outputs.
struct NodeObjInfo {
    int64_t id = -1;
    std::string name;
    std::vector<std::uint8_t> properties;
    std::unordered_map<std::tuple<std::string, std::string>, NodeIoInfo, IoInfoKey> ioInfo;
};

// The whole graph as it is sent to the device.
struct PipelineSchema {
    std::vector<NodeConnectionSchema> connections;
    GlobalProperties globalProperties;
    std::unordered_map<int64_t, NodeObjInfo> nodes;
};

}  // namespace dai

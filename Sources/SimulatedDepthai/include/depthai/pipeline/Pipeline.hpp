#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "depthai-shared/pipeline/Assets.hpp"
#include "depthai-shared/pipeline/PipelineSchema.hpp"
#include "depthai-shared/utility/Serialization.hpp"
#include "depthai/pipeline/Node.hpp"
#include "depthai/utility/Path.hpp"

namespace dai {

// The shared body of a Pipeline. Its whole interface is private; Pipeline and
// Node use it.
class PipelineImpl {
    friend class Pipeline;
    friend class Node;
    friend struct PipelineInspector;

 public:
    PipelineImpl() = default;
    PipelineImpl(const PipelineImpl&) = delete;
    PipelineImpl& operator=(const PipelineImpl&) = delete;
    ~PipelineImpl();

 private:
    struct Link {
        Node::Id outNode;
        std::string outGroup;
        std::string outName;
        Node::Id inNode;
        std::string inGroup;
        std::string inName;
    };

    template <class N>
    std::shared_ptr<N> create(const std::shared_ptr<PipelineImpl>& itself) {
        auto node = std::make_shared<N>(itself, latestId++);
        nodes.push_back(node);
        return node;
    }

    // Reads the file now into asset "camTuning". Throws
    // std::runtime_error("Cannot load asset, file at path <p> doesn't exist.")
    void setCameraTuningBlobPath(const dai::Path& path);
    void serialize(PipelineSchema& schema, Assets& assets, std::vector<std::uint8_t>& assetStorage, SerializationType type = DEFAULT_SERIALIZATION_TYPE) const;
    PipelineSchema getPipelineSchema(SerializationType type) const;
    std::shared_ptr<Node> getNode(Node::Id id) const;

    Node::Id latestId = 0;
    std::vector<std::shared_ptr<Node>> nodes;
    std::vector<Link> links;
    GlobalProperties globalProperties;
    std::unordered_map<std::string, std::vector<std::uint8_t>> assetData;
};

// A graph of nodes to run on a device. Copies share the same graph; clone()
// makes an independent deep copy. Not thread-safe: build it on one thread.
class Pipeline {
    std::shared_ptr<PipelineImpl> pimpl;

 public:
    Pipeline();
    explicit Pipeline(const std::shared_ptr<PipelineImpl>& pimpl);

    PipelineImpl* impl() { return pimpl.get(); }
    const PipelineImpl* impl() const { return pimpl.get(); }

    Pipeline clone() const;

    template <class N>
    std::shared_ptr<N> create() {
        static_assert(std::is_base_of<Node, N>::value, "Specified class is not a Node");
        return impl()->create<N>(pimpl);
    }

    // Serialises with SerializationType::LIBNOP.
    void serialize(PipelineSchema& schema, Assets& assets, std::vector<std::uint8_t>& assetStorage) const;
    nlohmann::json serializeToJson() const;
    PipelineSchema getPipelineSchema(SerializationType type = DEFAULT_SERIALIZATION_TYPE) const;
    GlobalProperties getGlobalProperties() const;

    std::vector<std::shared_ptr<Node>> getAllNodes();
    std::vector<std::shared_ptr<const Node>> getAllNodes() const;
    std::shared_ptr<Node> getNode(Node::Id id);
    std::shared_ptr<const Node> getNode(Node::Id id) const;

    void setCameraTuningBlobPath(const dai::Path& path) { impl()->setCameraTuningBlobPath(path); }
};

}  // namespace dai

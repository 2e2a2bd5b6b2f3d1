#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "depthai/pipeline/Node.hpp"

namespace dai {
namespace node {

// Delivers what the host sends on the input queue named by setStreamName to
// 'out'.
class XLinkIn : public Node {
 public:
    static constexpr const char* NAME = "XLinkIn";

    XLinkIn(const std::shared_ptr<PipelineImpl>& par, int64_t nodeId);
    ~XLinkIn() override;

    const char* getName() const override;

    Output out{*this, "out", Output::Type::MSender, {{DatatypeEnum::Buffer, true}}};

    void setStreamName(const std::string& name);
    std::string getStreamName() const;
    // Largest message the host may send, in bytes (default 5 MiB).
    void setMaxDataSize(std::uint32_t maxDataSize);
    std::uint32_t getMaxDataSize() const;
    void setNumFrames(std::uint32_t numFrames);
    std::uint32_t getNumFrames() const;

 protected:
    std::shared_ptr<Node> cloneInto(const std::shared_ptr<PipelineImpl>& p) const override;
    std::string propertiesJson() const override;

 private:
    std::string streamName;
    std::uint32_t maxDataSize = 5 * 1024 * 1024;
    std::uint32_t numFrames = 8;
};

}  // namespace node
}  // namespace dai

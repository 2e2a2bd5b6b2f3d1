#pragma once

#include <memory>
#include <string>

#include "depthai/pipeline/Node.hpp"

namespace dai {
namespace node {

// Sends what arrives at 'input' to the host as the output queue named by
// setStreamName.
class XLinkOut : public Node {
 public:
    static constexpr const char* NAME = "XLinkOut";

    XLinkOut(const std::shared_ptr<PipelineImpl>& par, int64_t nodeId);
    ~XLinkOut() override;

    const char* getName() const override;

    // Stream-side name "in".
    Input input{*this, "in", Input::Type::SReceiver, true, 8, true, {{DatatypeEnum::Buffer, true}}};

    void setStreamName(const std::string& name);
    std::string getStreamName() const;
    void setFpsLimit(float fpsLimit);
    float getFpsLimit() const;
    void setMetadataOnly(bool metadataOnly);
    bool getMetadataOnly() const;

 protected:
    std::shared_ptr<Node> cloneInto(const std::shared_ptr<PipelineImpl>& p) const override;
    std::string propertiesJson() const override;

 private:
    std::string streamName;
    float maxFpsLimit = -1.0f;
    bool metadataOnly = false;
};

}  // namespace node
}  // namespace dai

#pragma once

#include <memory>

#include "depthai-shared/properties/VideoEncoderProperties.hpp"
#include "depthai/pipeline/Node.hpp"

namespace dai {
namespace node {

// Encodes the NV12 frames arriving at 'input'. 'bitstream' sends each as an
// ImgFrame of type BITSTREAM whose data is the encoded picture (for MJPEG
// one JPEG file); 'out' would send EncodedFrame messages (not simulated:
// a pipeline linking it does not start). The two are mutually exclusive.
class VideoEncoder : public Node {
 public:
    static constexpr const char* NAME = "VideoEncoder";
    using Properties = VideoEncoderProperties;

    VideoEncoder(const std::shared_ptr<PipelineImpl>& par, int64_t nodeId);
    ~VideoEncoder() override;

    const char* getName() const override;

    Properties properties;

    Input input{*this, "in", Input::Type::SReceiver, true, 4, true, {{DatatypeEnum::ImgFrame, true}}};
    Output bitstream{*this, "bitstream", Output::Type::MSender, {{DatatypeEnum::ImgFrame, false}}};
    Output out{*this, "out", Output::Type::MSender, {{DatatypeEnum::Buffer, false}}};

    // Profile and rate; for MJPEG also quality 95.
    void setDefaultProfilePreset(float fps, Properties::Profile profile);
    void setProfile(Properties::Profile profile);
    Properties::Profile getProfile() const;
    void setQuality(int quality);
    int getQuality() const;
    void setLossless(bool lossless);
    bool getLossless() const;
    void setFrameRate(float frameRate);
    float getFrameRate() const;
    void setBitrate(int bitrate);
    int getBitrate() const;
    void setKeyframeFrequency(int freq);
    int getKeyframeFrequency() const;
    void setNumFramesPool(int frames);
    int getNumFramesPool() const;

 protected:
    std::shared_ptr<Node> cloneInto(const std::shared_ptr<PipelineImpl>& p) const override;
    std::string propertiesJson() const override;
};

}  // namespace node
}  // namespace dai

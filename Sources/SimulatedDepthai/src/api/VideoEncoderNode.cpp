// The video encoder node: its properties and serialised form. What it does
// to frames is the stream thread's (DeviceStream.cpp), MJPEG only.
#include <nlohmann/json.hpp>

#include "depthai/pipeline/node/VideoEncoder.hpp"

namespace dai {
namespace node {

// Holds an encoder's settings in one properties struct, which the setters fill and the getters
// read back. Each plain setter stores its value as given and touches nothing else, while the
// preset changes several settings at once, so the order of calls matters. The struct is what
// cloneInto copies and what propertiesJson turns into text.
VideoEncoder::VideoEncoder(const std::shared_ptr<PipelineImpl>& par, int64_t nodeId) : Node(par, nodeId) {}
VideoEncoder::~VideoEncoder() = default;
const char* VideoEncoder::getName() const {
    return NAME;
}
void VideoEncoder::setDefaultProfilePreset(float fps, Properties::Profile profile) {
    properties.profile = profile;
    properties.frameRate = fps;
    // Replaces an earlier quality: setQuality(80) followed by an MJPEG preset ends at 95, so a
    // custom quality has to be set afterwards. Other profiles leave the quality alone.
    if(profile == Properties::Profile::MJPEG) properties.quality = 95;
}
void VideoEncoder::setProfile(Properties::Profile profile) {
    properties.profile = profile;
}
VideoEncoder::Properties::Profile VideoEncoder::getProfile() const {
    return properties.profile;
}
void VideoEncoder::setQuality(int quality) {
    properties.quality = quality;
}
int VideoEncoder::getQuality() const {
    return properties.quality;
}
void VideoEncoder::setLossless(bool lossless) {
    properties.lossless = lossless;
}
bool VideoEncoder::getLossless() const {
    return properties.lossless;
}
void VideoEncoder::setFrameRate(float frameRate) {
    properties.frameRate = frameRate;
}
float VideoEncoder::getFrameRate() const {
    return properties.frameRate;
}
void VideoEncoder::setBitrate(int bitrate) {
    properties.bitrate = bitrate;
}
int VideoEncoder::getBitrate() const {
    return properties.bitrate;
}
void VideoEncoder::setKeyframeFrequency(int freq) {
    properties.keyframeFrequency = freq;
}
int VideoEncoder::getKeyframeFrequency() const {
    return properties.keyframeFrequency;
}
void VideoEncoder::setNumFramesPool(int frames) {
    properties.numFramesPool = static_cast<std::uint32_t>(frames);
}
int VideoEncoder::getNumFramesPool() const {
    return static_cast<int>(properties.numFramesPool);
}

// The copy keeps this node's id, because links name their ends by node id and would not match a
// renumbered node. Input settings are not part of properties and need their own copy.
std::shared_ptr<Node> VideoEncoder::cloneInto(const std::shared_ptr<PipelineImpl>& p) const {
    auto n = std::make_shared<VideoEncoder>(p, id);
    n->properties = properties;
    n->copyInputSettingsFrom(*this);
    return n;
}

// The profile is written as its enum number, so renumbering the enum changes the text. A change to
// numFramesPool alone does not.
std::string VideoEncoder::propertiesJson() const {
    nlohmann::json j;
    j["profile"] = static_cast<int>(properties.profile);
    j["quality"] = properties.quality;
    j["lossless"] = properties.lossless;
    j["frameRate"] = properties.frameRate;
    j["bitrate"] = properties.bitrate;
    j["keyframeFrequency"] = properties.keyframeFrequency;
    return j.dump();
}

}  // namespace node
}  // namespace dai

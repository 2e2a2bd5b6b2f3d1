// The nodes the library uses: ColorCamera, XLinkOut, XLinkIn (their
// properties and serialised forms).
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "api/PipelineInspector.hpp"
#include "world/Bus.hpp"
#include "lirra/sim/Simulator.hpp"
#include "depthai/pipeline/Node.hpp"
#include "depthai/pipeline/Pipeline.hpp"
#include "depthai/pipeline/node/ColorCamera.hpp"
#include "depthai/pipeline/node/XLinkIn.hpp"
#include "depthai/pipeline/node/XLinkOut.hpp"

namespace dai {

// ---------------------------------------------------------------------------
// ColorCamera

void sensorSize(ColorCameraProperties::SensorResolution r, int& width, int& height) {
    using R = ColorCameraProperties::SensorResolution;
    // Every case returns, so only a value without a case reaches the 1920x1080 after the switch.
    // Width and height are always both set.
    switch(r) {
        case R::THE_1080_P:
            width = 1920;
            height = 1080;
            return;
        case R::THE_4_K:
            width = 3840;
            height = 2160;
            return;
        case R::THE_12_MP:
            width = 4056;
            height = 3040;
            return;
        case R::THE_13_MP:
            width = 4208;
            height = 3120;
            return;
        case R::THE_720_P:
            width = 1280;
            height = 720;
            return;
        case R::THE_800_P:
            width = 1280;
            height = 800;
            return;
        case R::THE_1200_P:
            width = 1920;
            height = 1200;
            return;
        case R::THE_5_MP:
            width = 2592;
            height = 1944;
            return;
        case R::THE_4000X3000:
            width = 4000;
            height = 3000;
            return;
        case R::THE_5312X6000:
            width = 5312;
            height = 6000;
            return;
        case R::THE_48_MP:
            width = 8000;
            height = 6000;
            return;
        case R::THE_1440X1080:
            width = 1440;
            height = 1080;
            return;
        case R::THE_1352X1012:
            width = 1352;
            height = 1012;
            return;
        case R::THE_2024X1520:
            width = 2024;
            height = 1520;
            return;
    }
    width = 1920;
    height = 1080;
}

namespace node {

namespace {

// Scales one axis, rounding up to a whole pixel and then up to an even number. 1080 at 5/16 is
// 337.5 and gives 338; 1012 at 1/4 is exactly 253 and gives 254.
int scaledEven(int size, int num, int den) {
    // 0/0 stands for no scaling. The size then comes back as it is, without the rounding to even.
    if(num <= 0 || den <= 0) return size;
    // Adding den - 1 before the integer division rounds up. The product is formed in 64 bits, so a
    // large numerator does not overflow an int.
    long long v = (static_cast<long long>(size) * num + den - 1) / den;
    if(v % 2) ++v;
    return static_cast<int>(v);
}

}  // namespace

ColorCamera::ColorCamera(const std::shared_ptr<PipelineImpl>& par, int64_t nodeId) : Node(par, nodeId) {}
ColorCamera::~ColorCamera() = default;

const char* ColorCamera::getName() const {
    return NAME;
}

void ColorCamera::setBoardSocket(CameraBoardSocket boardSocket) {
    properties.boardSocket = boardSocket;
}
CameraBoardSocket ColorCamera::getBoardSocket() const {
    return properties.boardSocket;
}
void ColorCamera::setImageOrientation(CameraImageOrientation imageOrientation) {
    properties.imageOrientation = imageOrientation;
}
CameraImageOrientation ColorCamera::getImageOrientation() const {
    return properties.imageOrientation;
}
void ColorCamera::setResolution(ColorCameraProperties::SensorResolution resolution) {
    properties.resolution = resolution;
}
ColorCameraProperties::SensorResolution ColorCamera::getResolution() const {
    return properties.resolution;
}
void ColorCamera::setInterleaved(bool interleaved) {
    properties.interleaved = interleaved;
}
bool ColorCamera::getInterleaved() const {
    return properties.interleaved;
}
// Stored unchecked. The stream thread later derives its frame period from the pipeline's rate as 1
// / fps.
void ColorCamera::setFps(float fps) {
    properties.fps = fps;
}
float ColorCamera::getFps() const {
    return properties.fps;
}

// One ratio for both axes, which keeps the aspect ratio apart from the rounding in scaledEven().
void ColorCamera::setIspScale(int numerator, int denominator) {
    setIspScale(numerator, denominator, numerator, denominator);
}
void ColorCamera::setIspScale(std::tuple<int, int> scale) {
    setIspScale(std::get<0>(scale), std::get<1>(scale));
}
// The other overloads all end here. Nothing is checked at this point: a ratio the ISP cannot do,
// such as 3/2, is stored and makes the pipeline start throw in checkIspScale().
void ColorCamera::setIspScale(int horizNum, int horizDenom, int vertNum, int vertDenom) {
    properties.ispScale.horizNumerator = horizNum;
    properties.ispScale.horizDenominator = horizDenom;
    properties.ispScale.vertNumerator = vertNum;
    properties.ispScale.vertDenominator = vertDenom;
}
// Each tuple is (numerator, denominator), the horizontal axis first.
void ColorCamera::setIspScale(std::tuple<int, int> horizScale, std::tuple<int, int> vertScale) {
    setIspScale(std::get<0>(horizScale), std::get<1>(horizScale), std::get<0>(vertScale), std::get<1>(vertScale));
}

// Looked up from the resolution on each call, so a later setResolution() also changes the ISP size
// and a video size derived from it.
std::tuple<int, int> ColorCamera::getResolutionSize() const {
    int w = 0, h = 0;
    sensorSize(properties.resolution, w, h);
    return {w, h};
}
int ColorCamera::getResolutionWidth() const {
    return std::get<0>(getResolutionSize());
}
int ColorCamera::getResolutionHeight() const {
    return std::get<1>(getResolutionSize());
}
// The axes are scaled and rounded separately, so the aspect ratio can shift slightly: 4056x3040 at
// 1/3 gives 1352x1014, as 3040 / 3 is rounded up from 1013.3.
std::tuple<int, int> ColorCamera::getIspSize() const {
    const auto& s = properties.ispScale;
    return {scaledEven(getResolutionWidth(), s.horizNumerator, s.horizDenominator), scaledEven(getResolutionHeight(), s.vertNumerator, s.vertDenominator)};
}
int ColorCamera::getIspWidth() const {
    return std::get<0>(getIspSize());
}
int ColorCamera::getIspHeight() const {
    return std::get<1>(getIspSize());
}
// A set size counts only when both sides are set. If either is AUTO, the other is ignored too and
// the video has the full ISP size. A set size is returned as it is, without comparing it to the
// ISP size.
std::tuple<int, int> ColorCamera::getVideoSize() const {
    if(properties.videoWidth != ColorCameraProperties::AUTO && properties.videoHeight != ColorCameraProperties::AUTO) {
        return {properties.videoWidth, properties.videoHeight};
    }
    return getIspSize();
}
int ColorCamera::getVideoWidth() const {
    return std::get<0>(getVideoSize());
}
int ColorCamera::getVideoHeight() const {
    return std::get<1>(getVideoSize());
}

// The copy keeps this node's id under the new parent, so whatever refers to a node by id still
// finds it. The input settings live outside 'properties' and need their own step.
std::shared_ptr<Node> ColorCamera::cloneInto(const std::shared_ptr<PipelineImpl>& p) const {
    auto n = std::make_shared<ColorCamera>(p, id);
    n->properties = properties;
    n->copyInputSettingsFrom(*this);
    return n;
}

// Writes the stored settings, not the derived sizes: a video side left at AUTO goes out as that
// value. The enums are written as their integers, so renumbering one changes the serialised form.
std::string ColorCamera::propertiesJson() const {
    nlohmann::json j;
    j["boardSocket"] = static_cast<int>(properties.boardSocket);
    j["imageOrientation"] = static_cast<int>(properties.imageOrientation);
    j["colorOrder"] = static_cast<int>(properties.colorOrder);
    j["interleaved"] = properties.interleaved;
    j["resolution"] = static_cast<int>(properties.resolution);
    j["fps"] = properties.fps;
    // An array whose order carries the meaning: horizontal numerator and denominator, then
    // vertical. 1/2 across and 1/3 down become [1, 2, 1, 3].
    j["ispScale"] = {properties.ispScale.horizNumerator, properties.ispScale.horizDenominator, properties.ispScale.vertNumerator,
                     properties.ispScale.vertDenominator};
    j["videoWidth"] = properties.videoWidth;
    j["videoHeight"] = properties.videoHeight;
    return j.dump();
}

// ---------------------------------------------------------------------------
// XLinkOut / XLinkIn

XLinkOut::XLinkOut(const std::shared_ptr<PipelineImpl>& par, int64_t nodeId) : Node(par, nodeId) {}
XLinkOut::~XLinkOut() = default;
const char* XLinkOut::getName() const {
    return NAME;
}
// Any name is taken here, an empty one or one already used by another node included.
void XLinkOut::setStreamName(const std::string& name) {
    streamName = name;
}
std::string XLinkOut::getStreamName() const {
    return streamName;
}
void XLinkOut::setFpsLimit(float fpsLimit) {
    maxFpsLimit = fpsLimit;
}
float XLinkOut::getFpsLimit() const {
    return maxFpsLimit;
}
void XLinkOut::setMetadataOnly(bool only) {
    metadataOnly = only;
}
bool XLinkOut::getMetadataOnly() const {
    return metadataOnly;
}
// The fields are copied one by one, as this node has no properties struct. A field added to the
// class needs a line here, or the clone silently keeps its default.
std::shared_ptr<Node> XLinkOut::cloneInto(const std::shared_ptr<PipelineImpl>& p) const {
    auto n = std::make_shared<XLinkOut>(p, id);
    n->streamName = streamName;
    n->maxFpsLimit = maxFpsLimit;
    n->metadataOnly = metadataOnly;
    n->copyInputSettingsFrom(*this);
    return n;
}
// A new setting has to be added here as well as in cloneInto() to appear in the serialised form.
// The order of the assignments does not matter, since nlohmann::json sorts its keys by default.
std::string XLinkOut::propertiesJson() const {
    nlohmann::json j;
    j["streamName"] = streamName;
    j["maxFpsLimit"] = maxFpsLimit;
    j["metadataOnly"] = metadataOnly;
    return j.dump();
}

XLinkIn::XLinkIn(const std::shared_ptr<PipelineImpl>& par, int64_t nodeId) : Node(par, nodeId) {}
XLinkIn::~XLinkIn() = default;
const char* XLinkIn::getName() const {
    return NAME;
}
void XLinkIn::setStreamName(const std::string& name) {
    streamName = name;
}
std::string XLinkIn::getStreamName() const {
    return streamName;
}
// Sets the node's own value only. A DataInputQueue keeps a separate limit, which its
// setMaxDataSize() changes without touching this node.
void XLinkIn::setMaxDataSize(std::uint32_t size) {
    maxDataSize = size;
}
std::uint32_t XLinkIn::getMaxDataSize() const {
    return maxDataSize;
}
void XLinkIn::setNumFrames(std::uint32_t n) {
    numFrames = n;
}
std::uint32_t XLinkIn::getNumFrames() const {
    return numFrames;
}
// Works as XLinkOut's does: same id, new parent, own fields by hand, then the input settings.
std::shared_ptr<Node> XLinkIn::cloneInto(const std::shared_ptr<PipelineImpl>& p) const {
    auto n = std::make_shared<XLinkIn>(p, id);
    n->streamName = streamName;
    n->maxDataSize = maxDataSize;
    n->numFrames = numFrames;
    n->copyInputSettingsFrom(*this);
    return n;
}
// Both numbers are unsigned 32-bit values and are written as plain integers, without a range
// check.
std::string XLinkIn::propertiesJson() const {
    nlohmann::json j;
    j["streamName"] = streamName;
    j["maxDataSize"] = maxDataSize;
    j["numFrames"] = numFrames;
    return j.dump();
}

}  // namespace node

}  // namespace dai

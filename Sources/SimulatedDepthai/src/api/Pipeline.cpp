// Pipeline graph: nodes, links and serialisation.
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "Bus.hpp"
#include "PipelineInspector.hpp"
#include "lirra/sim/Simulator.hpp"
#include "depthai/pipeline/Node.hpp"
#include "depthai/pipeline/Pipeline.hpp"
#include "depthai/pipeline/node/ColorCamera.hpp"
#include "depthai/pipeline/node/XLinkIn.hpp"
#include "depthai/pipeline/node/XLinkOut.hpp"

namespace dai {

// ---------------------------------------------------------------------------
// Node

Node::Node(const std::shared_ptr<PipelineImpl>& p, Id nodeId) : id(nodeId), parent(p) {}
Node::~Node() = default;

void Node::copyInputSettingsFrom(const Node& other) {
    for(std::size_t i = 0; i < inputRefs.size() && i < other.inputRefs.size(); ++i) {
        inputRefs[i]->defaultBlocking = other.inputRefs[i]->defaultBlocking;
        inputRefs[i]->defaultQueueSize = other.inputRefs[i]->defaultQueueSize;
        inputRefs[i]->waitForMessage = other.inputRefs[i]->waitForMessage;
    }
}

Node::Output::Output(Node& par, std::string n, Type t, std::vector<DatatypeHierarchy> types)
    : parent(par), name(std::move(n)), type(t), possibleDatatypes(std::move(types)) {
    par.outputRefs.push_back(this);
}

std::string Node::Output::toString() const {
    return std::string(parent.getName()) + "." + name;
}

bool Node::Output::isSamePipeline(const Input& in) {
    auto a = parent.parent.lock();
    auto b = in.getParent().parent.lock();
    return a && a == b;
}

bool Node::Output::canConnect(const Input& in) {
    for(const auto& o : possibleDatatypes) {
        for(const auto& i : in.possibleDatatypes) {
            if(o.datatype == i.datatype) return true;
            if(i.descendants && isDatatypeSubclassOf(i.datatype, o.datatype)) return true;
            if(o.descendants && isDatatypeSubclassOf(o.datatype, i.datatype)) return true;
        }
    }
    return false;
}

void Node::Output::link(const Input& in) {
    if(!isSamePipeline(in)) {
        throw std::logic_error("Nodes are not on same pipeline or one of nodes parent pipeline doesn't exists anymore");
    }
    if(!canConnect(in)) {
        throw std::runtime_error("Cannot link '" + toString() + "' to '" + in.toString() + "'");
    }
    auto p = parent.parent.lock();
    for(const auto& l : p->links) {
        if(l.outNode == parent.id && l.outName == name && l.inNode == in.getParent().id && l.inName == in.name) {
            throw std::logic_error("'" + toString() + "' already linked to '" + in.toString() + "'");
        }
    }
    p->links.push_back(PipelineImpl::Link{parent.id, group, name, in.getParent().id, in.group, in.name});
}

void Node::Output::unlink(const Input& in) {
    auto p = parent.parent.lock();
    if(!p) return;
    for(auto it = p->links.begin(); it != p->links.end(); ++it) {
        if(it->outNode == parent.id && it->outName == name && it->inNode == in.getParent().id && it->inName == in.name) {
            p->links.erase(it);
            return;
        }
    }
}

Node::Input::Input(Node& par, std::string n, Type t, std::vector<DatatypeHierarchy> types) : Input(par, std::move(n), t, true, 8, false, std::move(types)) {}

Node::Input::Input(Node& par, std::string n, Type t, bool blocking, int queueSize, std::vector<DatatypeHierarchy> types)
    : Input(par, std::move(n), t, blocking, queueSize, false, std::move(types)) {}

Node::Input::Input(Node& par, std::string n, Type t, bool blocking, int queueSize, bool waitForMsg, std::vector<DatatypeHierarchy> types)
    : parent(par),
      name(std::move(n)),
      type(t),
      defaultBlocking(blocking),
      defaultQueueSize(queueSize),
      waitForMessage(waitForMsg),
      possibleDatatypes(std::move(types)) {
    par.inputRefs.push_back(this);
}

std::string Node::Input::toString() const {
    return std::string(parent.getName()) + "." + name;
}

void Node::Input::setBlocking(bool blocking) {
    defaultBlocking = blocking;
}
bool Node::Input::getBlocking() const {
    return defaultBlocking;
}
void Node::Input::setQueueSize(int size) {
    defaultQueueSize = size;
}
int Node::Input::getQueueSize() const {
    return defaultQueueSize;
}

// ---------------------------------------------------------------------------
// ColorCamera

void sensorSize(ColorCameraProperties::SensorResolution r, int& width, int& height) {
    using R = ColorCameraProperties::SensorResolution;
    switch(r) {
        case R::THE_1080_P: width = 1920; height = 1080; return;
        case R::THE_4_K: width = 3840; height = 2160; return;
        case R::THE_12_MP: width = 4056; height = 3040; return;
        case R::THE_13_MP: width = 4208; height = 3120; return;
        case R::THE_720_P: width = 1280; height = 720; return;
        case R::THE_800_P: width = 1280; height = 800; return;
        case R::THE_1200_P: width = 1920; height = 1200; return;
        case R::THE_5_MP: width = 2592; height = 1944; return;
        case R::THE_4000X3000: width = 4000; height = 3000; return;
        case R::THE_5312X6000: width = 5312; height = 6000; return;
        case R::THE_48_MP: width = 8000; height = 6000; return;
        case R::THE_1440X1080: width = 1440; height = 1080; return;
        case R::THE_1352X1012: width = 1352; height = 1012; return;
        case R::THE_2024X1520: width = 2024; height = 1520; return;
    }
    width = 1920;
    height = 1080;
}

namespace node {

namespace {

int scaledEven(int size, int num, int den) {
    if(num <= 0 || den <= 0) return size;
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
void ColorCamera::setFps(float fps) {
    properties.fps = fps;
}
float ColorCamera::getFps() const {
    return properties.fps;
}

void ColorCamera::setIspScale(int numerator, int denominator) {
    setIspScale(numerator, denominator, numerator, denominator);
}
void ColorCamera::setIspScale(std::tuple<int, int> scale) {
    setIspScale(std::get<0>(scale), std::get<1>(scale));
}
void ColorCamera::setIspScale(int horizNum, int horizDenom, int vertNum, int vertDenom) {
    properties.ispScale.horizNumerator = horizNum;
    properties.ispScale.horizDenominator = horizDenom;
    properties.ispScale.vertNumerator = vertNum;
    properties.ispScale.vertDenominator = vertDenom;
}
void ColorCamera::setIspScale(std::tuple<int, int> horizScale, std::tuple<int, int> vertScale) {
    setIspScale(std::get<0>(horizScale), std::get<1>(horizScale), std::get<0>(vertScale), std::get<1>(vertScale));
}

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

std::shared_ptr<Node> ColorCamera::cloneInto(const std::shared_ptr<PipelineImpl>& p) const {
    auto n = std::make_shared<ColorCamera>(p, id);
    n->properties = properties;
    n->copyInputSettingsFrom(*this);
    return n;
}

std::string ColorCamera::propertiesJson() const {
    nlohmann::json j;
    j["boardSocket"] = static_cast<int>(properties.boardSocket);
    j["imageOrientation"] = static_cast<int>(properties.imageOrientation);
    j["colorOrder"] = static_cast<int>(properties.colorOrder);
    j["interleaved"] = properties.interleaved;
    j["resolution"] = static_cast<int>(properties.resolution);
    j["fps"] = properties.fps;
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
std::shared_ptr<Node> XLinkOut::cloneInto(const std::shared_ptr<PipelineImpl>& p) const {
    auto n = std::make_shared<XLinkOut>(p, id);
    n->streamName = streamName;
    n->maxFpsLimit = maxFpsLimit;
    n->metadataOnly = metadataOnly;
    n->copyInputSettingsFrom(*this);
    return n;
}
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
std::shared_ptr<Node> XLinkIn::cloneInto(const std::shared_ptr<PipelineImpl>& p) const {
    auto n = std::make_shared<XLinkIn>(p, id);
    n->streamName = streamName;
    n->maxDataSize = maxDataSize;
    n->numFrames = numFrames;
    n->copyInputSettingsFrom(*this);
    return n;
}
std::string XLinkIn::propertiesJson() const {
    nlohmann::json j;
    j["streamName"] = streamName;
    j["maxDataSize"] = maxDataSize;
    j["numFrames"] = numFrames;
    return j.dump();
}

}  // namespace node

// ---------------------------------------------------------------------------
// PipelineImpl / Pipeline

PipelineImpl::~PipelineImpl() = default;

void PipelineImpl::setCameraTuningBlobPath(const dai::Path& path) {
    std::ifstream stream(path.native(), std::ios::in | std::ios::binary);
    if(!stream.is_open()) {
        throw std::runtime_error("Cannot load asset, file at path " + path.string() + " doesn't exist.");
    }
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    globalProperties.cameraTuningBlobSize = static_cast<std::uint32_t>(data.size());
    globalProperties.cameraTuningBlobUri = "asset:camTuning";
    assetData["camTuning"] = std::move(data);
}

std::shared_ptr<Node> PipelineImpl::getNode(Node::Id id) const {
    for(const auto& n : nodes) {
        if(n->id == id) return n;
    }
    return nullptr;
}

void PipelineImpl::serialize(PipelineSchema& schema, Assets& assets, std::vector<std::uint8_t>& assetStorage, SerializationType type) const {
    {
        auto& bus = lirra::sim::detail::Bus::instance();
        std::unique_lock<std::mutex> lock(bus.mutex);
        bus.ensureLoaded(lock);
        if(bus.scenario.pipelineSerializationFails) {
            throw std::runtime_error("Couldn't serialize pipeline: node properties could not be encoded");
        }
    }
    schema = getPipelineSchema(type);
    assets.map.clear();
    assetStorage.clear();
    for(const auto& kv : assetData) {
        while(assetStorage.size() % 64) assetStorage.push_back(0);
        AssetInternal a;
        a.offset = static_cast<std::uint32_t>(assetStorage.size());
        a.size = static_cast<std::uint32_t>(kv.second.size());
        a.alignment = 64;
        assetStorage.insert(assetStorage.end(), kv.second.begin(), kv.second.end());
        assets.map[kv.first] = a;
    }
}

PipelineSchema PipelineImpl::getPipelineSchema(SerializationType type) const {
    PipelineSchema schema;
    schema.globalProperties = globalProperties;
    for(const auto& l : links) {
        NodeConnectionSchema c;
        c.node1Id = l.outNode;
        c.node1OutputGroup = l.outGroup;
        c.node1Output = l.outName;
        c.node2Id = l.inNode;
        c.node2InputGroup = l.inGroup;
        c.node2Input = l.inName;
        schema.connections.push_back(c);
    }
    for(const auto& n : nodes) {
        NodeObjInfo info;
        info.id = n->id;
        info.name = n->getName();
        const auto props = nlohmann::json::parse(n->propertiesJson());
        if(type == SerializationType::JSON) {
            const std::string text = props.dump();
            info.properties.assign(text.begin(), text.end());
        } else {
            info.properties = nlohmann::json::to_msgpack(props);
        }
        std::uint32_t ioId = 0;
        for(const auto* o : n->outputRefs) {
            NodeIoInfo io;
            io.group = o->group;
            io.name = o->name;
            io.type = o->type == Node::Output::Type::MSender ? NodeIoInfo::Type::MSender : NodeIoInfo::Type::SSender;
            io.id = ioId++;
            info.ioInfo[{io.group, io.name}] = io;
        }
        for(const auto* i : n->inputRefs) {
            NodeIoInfo io;
            io.group = i->group;
            io.name = i->name;
            io.type = i->type == Node::Input::Type::SReceiver ? NodeIoInfo::Type::SReceiver : NodeIoInfo::Type::MReceiver;
            io.blocking = i->defaultBlocking;
            io.queueSize = i->defaultQueueSize;
            io.waitForMessage = i->waitForMessage;
            io.id = ioId++;
            info.ioInfo[{io.group, io.name}] = io;
        }
        schema.nodes[n->id] = std::move(info);
    }
    return schema;
}

Pipeline::Pipeline() : pimpl(std::make_shared<PipelineImpl>()) {}
Pipeline::Pipeline(const std::shared_ptr<PipelineImpl>& impl) : pimpl(impl) {}

Pipeline Pipeline::clone() const {
    auto copy = std::make_shared<PipelineImpl>();
    for(const auto& n : pimpl->nodes) copy->nodes.push_back(n->cloneInto(copy));
    copy->latestId = pimpl->latestId;
    copy->links = pimpl->links;
    copy->globalProperties = pimpl->globalProperties;
    copy->assetData = pimpl->assetData;
    return Pipeline(copy);
}

void Pipeline::serialize(PipelineSchema& schema, Assets& assets, std::vector<std::uint8_t>& assetStorage) const {
    pimpl->serialize(schema, assets, assetStorage, SerializationType::LIBNOP);
}

nlohmann::json Pipeline::serializeToJson() const {
    PipelineSchema schema;
    Assets assets;
    std::vector<std::uint8_t> storage;
    pimpl->serialize(schema, assets, storage, SerializationType::JSON);
    nlohmann::json j;
    auto& nodes = j["pipeline"]["nodes"];
    nodes = nlohmann::json::array();
    for(const auto& kv : schema.nodes) {
        nodes.push_back({kv.first,
                         {{"id", kv.second.id},
                          {"name", kv.second.name},
                          {"properties", nlohmann::json::parse(kv.second.properties.begin(), kv.second.properties.end())}}});
    }
    auto& conns = j["pipeline"]["connections"];
    conns = nlohmann::json::array();
    for(const auto& c : schema.connections) {
        conns.push_back({{"node1Id", c.node1Id}, {"node1Output", c.node1Output}, {"node2Id", c.node2Id}, {"node2Input", c.node2Input}});
    }
    j["pipeline"]["globalProperties"] = {{"cameraTuningBlobUri", schema.globalProperties.cameraTuningBlobUri}};
    auto& a = j["assets"];
    a = nlohmann::json::object();
    for(const auto& kv : assets.map) a[kv.first] = {{"offset", kv.second.offset}, {"size", kv.second.size}, {"alignment", kv.second.alignment}};
    return j;
}

PipelineSchema Pipeline::getPipelineSchema(SerializationType type) const {
    PipelineSchema schema;
    Assets assets;
    std::vector<std::uint8_t> storage;
    pimpl->serialize(schema, assets, storage, type);
    return schema;
}

GlobalProperties Pipeline::getGlobalProperties() const {
    return pimpl->globalProperties;
}

std::vector<std::shared_ptr<Node>> Pipeline::getAllNodes() {
    return pimpl->nodes;
}

std::vector<std::shared_ptr<const Node>> Pipeline::getAllNodes() const {
    return {pimpl->nodes.begin(), pimpl->nodes.end()};
}

std::shared_ptr<Node> Pipeline::getNode(Node::Id id) {
    return pimpl->getNode(id);
}

std::shared_ptr<const Node> Pipeline::getNode(Node::Id id) const {
    return pimpl->getNode(id);
}

// ---------------------------------------------------------------------------

PipelineInspector::Description PipelineInspector::describe(const Pipeline& pipeline) {
    const PipelineImpl& p = *pipeline.impl();
    Description d;
    const node::ColorCamera* cam = nullptr;
    for(const auto& n : p.nodes) {
        if(auto c = dynamic_cast<const node::ColorCamera*>(n.get())) {
            cam = c;
            CameraDesc cd;
            cd.props = c->properties;
            cd.ispWidth = c->getIspWidth();
            cd.ispHeight = c->getIspHeight();
            d.camera = cd;
            break;
        }
    }
    auto linked = [&](Node::Id outNode, const std::string& outName, Node::Id inNode, const std::string& inName) {
        for(const auto& l : p.links) {
            if(l.outNode == outNode && l.outName == outName && l.inNode == inNode && l.inName == inName) return true;
        }
        return false;
    };
    for(const auto& n : p.nodes) {
        if(auto o = dynamic_cast<const node::XLinkOut*>(n.get())) {
            OutStream s;
            s.name = o->getStreamName();
            s.fromCameraVideo = cam && linked(cam->id, "video", o->id, "in");
            s.inputBlocking = o->input.getBlocking();
            s.inputQueueSize = o->input.getQueueSize();
            d.outs.push_back(s);
        } else if(auto i = dynamic_cast<const node::XLinkIn*>(n.get())) {
            InStream s;
            s.name = i->getStreamName();
            s.maxDataSize = i->getMaxDataSize();
            s.toCameraControl = cam && linked(i->id, "out", cam->id, "inputControl");
            for(const auto& m : p.nodes) {
                if(auto o = dynamic_cast<const node::XLinkOut*>(m.get())) {
                    if(linked(i->id, "out", o->id, "in")) s.loopsTo.push_back(o->getStreamName());
                }
            }
            d.ins.push_back(s);
        }
    }
    return d;
}

}  // namespace dai

namespace lirra::sim {

PipelineSettings describePipeline(const dai::Pipeline& pipeline) {
    const auto d = dai::PipelineInspector::describe(pipeline);
    PipelineSettings s;
    if(d.camera) {
        const auto& props = d.camera->props;
        s.hasCamera = true;
        s.boardSocket = static_cast<int>(props.boardSocket);
        s.resolution = static_cast<int>(props.resolution);
        s.interleaved = props.interleaved;
        s.fps = props.fps;
        s.ispNumerator = props.ispScale.horizNumerator;
        s.ispDenominator = props.ispScale.horizDenominator;
        s.orientation = static_cast<int>(props.imageOrientation);
        s.outputWidth = d.camera->ispWidth;
        s.outputHeight = d.camera->ispHeight;
    }
    for(const auto& out : d.outs) {
        if(!out.fromCameraVideo) continue;
        s.videoStream = out.name;
        s.videoInputBlocking = out.inputBlocking;
        s.videoInputQueueSize = out.inputQueueSize;
        break;
    }
    for(const auto& in : d.ins) {
        if(!in.toCameraControl) continue;
        s.controlStream = in.name;
        break;
    }
    return s;
}

}  // namespace lirra::sim

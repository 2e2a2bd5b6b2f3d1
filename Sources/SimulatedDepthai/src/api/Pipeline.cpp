// Pipeline graph: nodes, links and serialisation.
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
// Node

Node::Node(const std::shared_ptr<PipelineImpl>& p, Id nodeId) : id(nodeId), parent(p) {}
Node::~Node() = default;

// Pairs the inputs by position, so both nodes must have registered them in the same order. With
// differing counts only the common part is copied: 3 inputs against 2 leaves the third untouched.
// Names, types and accepted datatypes stay as they are.
void Node::copyInputSettingsFrom(const Node& other) {
    for(std::size_t i = 0; i < inputRefs.size() && i < other.inputRefs.size(); ++i) {
        inputRefs[i]->defaultBlocking = other.inputRefs[i]->defaultBlocking;
        inputRefs[i]->defaultQueueSize = other.inputRefs[i]->defaultQueueSize;
        inputRefs[i]->waitForMessage = other.inputRefs[i]->waitForMessage;
    }
}

// The output enters itself in its node's outputRefs as a plain pointer, so it must stay at the
// same address for as long as the node uses that list. Construction order becomes the order in
// which getPipelineSchema numbers the outputs.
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
    // Two expired parents would both lock to null and compare equal, hence the test of a first.
    return a && a == b;
}

// One compatible pair among the declared datatypes is enough. Besides an exact match, either side
// may widen its entry with the descendants flag.
bool Node::Output::canConnect(const Input& in) {
    for(const auto& o : possibleDatatypes) {
        for(const auto& i : in.possibleDatatypes) {
            if(o.datatype == i.datatype) return true;
            // The first argument is the base type: an input declared as Buffer with descendants
            // takes an output that sends ImgFrame.
            if(i.descendants && isDatatypeSubclassOf(i.datatype, o.datatype)) return true;
            // The reverse case: an output declared as Buffer with descendants may send an
            // ImgFrame, so an input that takes only ImgFrame can be connected.
            if(o.descendants && isDatatypeSubclassOf(o.datatype, i.datatype)) return true;
        }
    }
    return false;
}

// The graph changes only after all three checks pass; a link that throws leaves the list as it
// was.
void Node::Output::link(const Input& in) {
    if(!isSamePipeline(in)) {
        throw std::logic_error("Nodes are not on same pipeline or one of nodes parent pipeline doesn't exists anymore");
    }
    if(!canConnect(in)) {
        throw std::runtime_error("Cannot link '" + toString() + "' to '" + in.toString() + "'");
    }
    // Not null here, because isSamePipeline has already returned false for an expired pipeline.
    auto p = parent.parent.lock();
    for(const auto& l : p->links) {
        if(l.outNode == parent.id && l.outName == name && l.inNode == in.getParent().id && l.inName == in.name) {
            throw std::logic_error("'" + toString() + "' already linked to '" + in.toString() + "'");
        }
    }
    // A link holds ids and names instead of pointers, which lets Pipeline::clone copy the list as
    // it stands.
    p->links.push_back(PipelineImpl::Link{parent.id, group, name, in.getParent().id, in.group, in.name});
}

// Does nothing if the pipeline is gone or the link doesn't exist, whereas link() throws on its
// errors.
void Node::Output::unlink(const Input& in) {
    auto p = parent.parent.lock();
    if(!p) return;
    for(auto it = p->links.begin(); it != p->links.end(); ++it) {
        if(it->outNode == parent.id && it->outName == name && it->inNode == in.getParent().id && it->inName == in.name) {
            p->links.erase(it);
            // The erase invalidates the iterator, so the loop must not go on. One removal is
            // enough, since link() refuses duplicates.
            return;
        }
    }
}

// Inputs declared without settings block, with a queue of 8, and don't wait for a message. The
// shorter constructors delegate to the longest, so an input registers with its node once.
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

// Only the stored setting changes. getPipelineSchema reads it when it runs, so a schema built
// earlier keeps the old value.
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
// PipelineImpl / Pipeline

PipelineImpl::~PipelineImpl() = default;

// Reads the whole file into memory at once; the pipeline doesn't need the file afterwards. If it
// can't be opened, for whatever reason, the throw comes before any setting changes. A second call
// replaces the first blob, because the key is the same.
void PipelineImpl::setCameraTuningBlobPath(const dai::Path& path) {
    std::ifstream stream(path.native(), std::ios::in | std::ios::binary);
    if(!stream.is_open()) {
        throw std::runtime_error("Cannot load asset, file at path " + path.string() + " doesn't exist.");
    }
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    globalProperties.cameraTuningBlobSize = static_cast<std::uint32_t>(data.size());
    // The part after "asset:" has to match the assetData key below, which serialize() also uses as
    // the name in the asset map.
    globalProperties.cameraTuningBlobUri = "asset:camTuning";
    assetData["camTuning"] = std::move(data);
}

// Returns null for an unknown id.
std::shared_ptr<Node> PipelineImpl::getNode(Node::Id id) const {
    for(const auto& n : nodes) {
        if(n->id == id) return n;
    }
    return nullptr;
}

// Fills all three outputs from scratch, discarding what the caller had in them. If the scenario
// asks for a failure, it throws before touching any of them.
void PipelineImpl::serialize(PipelineSchema& schema, Assets& assets, std::vector<std::uint8_t>& assetStorage, SerializationType type) const {
    {
        auto& bus = lirra::sim::detail::Bus::instance();
        // The bus lock covers only the look at the scenario and is released before the graph is
        // read.
        std::unique_lock<std::mutex> lock(bus.mutex);
        bus.ensureLoaded(lock);
        if(bus.scenario().pipelineSerializationFails) {
            throw std::runtime_error("Couldn't serialize pipeline: node properties could not be encoded");
        }
    }
    schema = getPipelineSchema(type);
    assets.map.clear();
    assetStorage.clear();
    // Each asset starts at a multiple of 64, with zeros filling the gap. Assets of 100 and 10
    // bytes get offsets 0 and 128, and the storage ends at 138 because nothing is padded after the
    // last one.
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

// Builds the schema from the graph as it is now, without consulting the scenario; that check is in
// serialize().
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
        // Parsed first so that both encodings below start from the same JSON value; malformed text
        // from a node throws here.
        const auto props = nlohmann::json::parse(n->propertiesJson());
        // JSON type stores the properties as the bytes of their text; any other type, LIBNOP
        // included, gets MessagePack.
        if(type == SerializationType::JSON) {
            const std::string text = props.dump();
            info.properties.assign(text.begin(), text.end());
        } else {
            info.properties = nlohmann::json::to_msgpack(props);
        }
        // One counter runs through outputs and then inputs, and restarts for each node: 2 outputs
        // and 3 inputs get 0, 1 and 2, 3, 4.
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
// Shares the given graph without copying it; clone() is the way to an independent one.
Pipeline::Pipeline(const std::shared_ptr<PipelineImpl>& impl) : pimpl(impl) {}

// Nodes are cloned with the new graph as their parent, so later edits to either pipeline's links
// don't reach the other. The links are copied unchanged, which relies on cloneInto keeping each
// node's id.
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
    // Has to be the JSON type, since the property bytes are parsed back as text below.
    pimpl->serialize(schema, assets, storage, SerializationType::JSON);
    nlohmann::json j;
    auto& nodes = j["pipeline"]["nodes"];
    // Set explicitly so that a pipeline without nodes gives [] instead of null; the same goes for
    // the connections, and for the assets as {}.
    nodes = nlohmann::json::array();
    for(const auto& kv : schema.nodes) {
        // Each node becomes a two-element array, its id followed by an object.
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
    // Only the position of each asset is reported; the bytes in storage are dropped.
    for(const auto& kv : assets.map) a[kv.first] = {{"offset", kv.second.offset}, {"size", kv.second.size}, {"alignment", kv.second.alignment}};
    return j;
}

PipelineSchema Pipeline::getPipelineSchema(SerializationType type) const {
    PipelineSchema schema;
    Assets assets;
    std::vector<std::uint8_t> storage;
    // Goes through serialize() and not straight to the schema, so a scenario that makes
    // serialisation fail shows up here as well. The assets are built and thrown away.
    pimpl->serialize(schema, assets, storage, type);
    return schema;
}

GlobalProperties Pipeline::getGlobalProperties() const {
    return pimpl->globalProperties;
}

// The vector is a copy but the nodes are shared: adding to it leaves the pipeline alone, while
// changing a node changes the pipeline.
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

}  // namespace dai

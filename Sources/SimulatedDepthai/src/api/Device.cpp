// dai::Device: the queue maps over a DeviceBase session.
#include "api/DeviceSession.hpp"
#include "depthai/device/Device.hpp"

namespace dai {

// ---------------------------------------------------------------------------
// Device

Device::Device(const Pipeline& pipeline) : Device(pipeline, DEFAULT_USB_SPEED) {}

// The base constructor has booted and connected the camera by the time the body runs, so the
// pipeline starts on an open connection. If the body throws, ~Device() does not run; that is why
// tryStartPipeline() closes the device itself.
Device::Device(const Pipeline& pipeline, UsbSpeed maxUsbSpeed) : DeviceBase(Config{}, maxUsbSpeed) {
    tryStartPipeline(pipeline);
}

// The path goes to the base, which checks that the file can be opened before it looks for a
// camera.
Device::Device(const Pipeline& pipeline, const dai::Path& pathToCmd) : DeviceBase(Config{}, pathToCmd) {
    tryStartPipeline(pipeline);
}

Device::Device(const Pipeline& pipeline, const DeviceInfo& devInfo) : DeviceBase(Config{}, devInfo, DEFAULT_USB_SPEED) {
    tryStartPipeline(pipeline);
}

Device::Device(const Pipeline& pipeline, const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed) : DeviceBase(Config{}, devInfo, maxUsbSpeed) {
    tryStartPipeline(pipeline);
}

Device::Device(const Pipeline& pipeline, const DeviceInfo& devInfo, const dai::Path& pathToCmd) : DeviceBase(Config{}, devInfo, pathToCmd) {
    tryStartPipeline(pipeline);
}

// Connects without a pipeline. Both queue maps stay empty until one is started, so until then
// asking for a queue by name throws.
Device::Device() : DeviceBase() {}

// Closes here, while virtual calls still reach Device's overrides; in the base destructor they no
// longer would.
Device::~Device() {
    try {
        close();
    } catch(...) {
        // A destructor must not throw; close() released everything first.
    }
}

void Device::tryStartPipeline(const Pipeline& pipeline) {
    // As the library does: a pipeline that does not start closes the
    // freshly booted device (it reboots) and the constructor fails.
    try {
        // A plain false is turned into an exception, so both kinds of failure take the same path
        // through the handler below.
        if(!startPipeline(pipeline)) throw std::runtime_error("Couldn't start the pipeline");
    } catch(const std::exception&) {
        // An error while closing is dropped, so that the caller sees why the pipeline did not
        // start.
        try {
            close();
        } catch(...) {
        }
        // The inner handler has ended by now, so this rethrows the original exception with its
        // type intact.
        throw;
    }
}

// The base goes first; if it refuses, the maps stay as they were. Afterwards each stream of the
// session gets a queue object under its stream name. An entry of the same name is replaced, while
// a caller who still holds the old queue keeps that object alive.
bool Device::startPipelineImpl(const Pipeline& pipeline) {
    if(!DeviceBase::startPipelineImpl(pipeline)) return false;
    Impl& s = simImpl();
    std::lock_guard<std::mutex> lock(queueMapsMutex);
    for(auto& o : s.outs) outputQueueMap[o.first] = std::make_shared<DataOutputQueue>(o.second);
    for(auto& i : s.ins) inputQueueMap[i.first] = std::make_shared<DataInputQueue>(i.second);
    return true;
}

// Leaves the queue maps alone: their entries can still be looked up after closing.
void Device::closeImpl() {
    DeviceBase::closeImpl();
}

// An unknown name throws rather than giving an empty pointer. The lock covers the lookup, and the
// shared pointer keeps the queue alive after it is released.
std::shared_ptr<DataOutputQueue> Device::getOutputQueue(const std::string& name) {
    std::lock_guard<std::mutex> lock(queueMapsMutex);
    auto it = outputQueueMap.find(name);
    if(it == outputQueueMap.end()) throw std::runtime_error("Queue for stream name '" + name + "' doesn't exist");
    return it->second;
}

// The lookup takes and releases the lock itself, so it must not be held here. The settings apply
// to the one shared queue and therefore to everyone who holds it.
std::shared_ptr<DataOutputQueue> Device::getOutputQueue(const std::string& name, unsigned int maxSize, bool blocking) {
    auto q = getOutputQueue(name);
    q->setMaxSize(maxSize);
    q->setBlocking(blocking);
    return q;
}

// Returns a copy made under the lock, in the map's own order; later changes to the map do not show
// in it.
std::vector<std::string> Device::getOutputQueueNames() const {
    std::lock_guard<std::mutex> lock(queueMapsMutex);
    std::vector<std::string> names;
    for(auto& kv : outputQueueMap) names.push_back(kv.first);
    return names;
}

// Inputs have a map of their own, so an output's name is not found here unless an input shares it.
std::shared_ptr<DataInputQueue> Device::getInputQueue(const std::string& name) {
    std::lock_guard<std::mutex> lock(queueMapsMutex);
    auto it = inputQueueMap.find(name);
    if(it == inputQueueMap.end()) throw std::runtime_error("Queue for stream name '" + name + "' doesn't exist");
    return it->second;
}

std::shared_ptr<DataInputQueue> Device::getInputQueue(const std::string& name, unsigned int maxSize, bool blocking) {
    auto q = getInputQueue(name);
    q->setMaxSize(maxSize);
    q->setBlocking(blocking);
    return q;
}

std::vector<std::string> Device::getInputQueueNames() const {
    std::lock_guard<std::mutex> lock(queueMapsMutex);
    std::vector<std::string> names;
    for(auto& kv : inputQueueMap) names.push_back(kv.first);
    return names;
}

}  // namespace dai

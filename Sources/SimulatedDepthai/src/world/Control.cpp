// The control interface of lirra/sim/Simulator.hpp: each call takes the bus
// lock on the caller's thread and asks the bus.
#include <fstream>
#include <ostream>
#include <stdexcept>

#include "world/Bus.hpp"
#include "world/Scenario.hpp"

namespace lirra::sim {

using detail::Bus;

// Arguments are joined by commas and nothing is escaped: command start with arguments 1 and 2
// prints {"start",{1,2}}.
std::ostream& operator<<(std::ostream& out, const ControlCommand& c) {
    out << "{\"" << c.command << "\",{";
    for(std::size_t i = 0; i < c.args.size(); ++i) out << (i ? "," : "") << c.args[i];
    return out << "}}";
}

void loadScenario(const std::string& jsonText) {
    // Parsed before the lock is taken, so malformed text throws with the installed scenario
    // untouched and no other thread is held up by the parsing.
    auto s = detail::parseScenario(jsonText);
    Bus& bus = Bus::instance();
    std::lock_guard<std::mutex> lock(bus.mutex);
    bus.install(std::move(s));
}

void loadScenarioFile(const std::string& path) {
    const auto text = detail::readTextFile(path);
    if(!text) throw std::invalid_argument("scenario file '" + path + "': cannot be read");
    // Any std::exception from parsing or installing leaves as std::invalid_argument with the path
    // in front, so callers have one type to catch.
    try {
        loadScenario(*text);
    } catch(const std::exception& e) {
        throw std::invalid_argument("scenario file '" + path + "': " + e.what());
    }
}

void reset() {
    Bus& bus = Bus::instance();
    std::lock_guard<std::mutex> lock(bus.mutex);
    bus.forget();
}

// The JSON is parsed and converted first, so a bad camera throws before the bus is locked or
// loaded. ensureLoaded takes the lock object itself, which is why this and similar calls use
// unique_lock instead of lock_guard.
void plug(const std::string& cameraJson) {
    const nlohmann::json j = detail::parseJson(cameraJson, "camera");
    auto config = detail::parseCamera(j, "camera");
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    bus.plug(std::move(config));
}

void unplug(const std::string& mxid) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    auto cam = bus.findAny(mxid);
    // An unknown id is ignored, unlike in setFaults, which throws.
    if(cam) bus.unplug(cam);
}

void setFaults(const std::string& mxid, const std::string& faultsJson) {
    const nlohmann::json j = detail::parseJson(faultsJson, "faults");
    auto f = detail::parseFaults(j, "faults");
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    auto cam = bus.findAny(mxid);
    if(!cam) throw std::invalid_argument("faults: no camera with MX id '" + mxid + "'");
    // Replaces the camera's whole fault set; nothing from the earlier set is merged in.
    cam->config.faults = f;
}

void listInXLinkState(const std::string& mxid, std::optional<int> state) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    auto cam = bus.findAny(mxid);
    if(!cam) throw std::invalid_argument("listInXLinkState: no camera with MX id '" + mxid + "'");
    cam->listedState = state ? std::optional<XLinkDeviceState_t>(static_cast<XLinkDeviceState_t>(*state)) : std::nullopt;
}

void failEnumerations(int count, std::string what) {
    Bus& bus = Bus::instance();
    std::lock_guard<std::mutex> lock(bus.mutex);
    bus.failEnumerations(count, std::move(what));
}

int enumerationCount() {
    Bus& bus = Bus::instance();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return bus.enumerationCount();
}

int crashDumpWaits() {
    Bus& bus = Bus::instance();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return bus.crashDumpWaits();
}

std::chrono::nanoseconds searchSlack() {
    Bus& bus = Bus::instance();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(bus.searchSlack());
}

void holdBootloaderCloses(bool hold) {
    Bus& bus = Bus::instance();
    {
        // The flag changes under the mutex so that a thread checking it under the same mutex
        // cannot miss the change between its check and its sleep. Notifying after the block ends
        // spares woken threads from blocking on a mutex still held here.
        std::lock_guard<std::mutex> lock(bus.mutex);
        bus.bootloaderClosesHeld = hold;
    }
    bus.changed.notify_all();
}

void holdDeviceCloses(bool hold) {
    Bus& bus = Bus::instance();
    {
        std::lock_guard<std::mutex> lock(bus.mutex);
        bus.deviceClosesHeld = hold;
    }
    bus.changed.notify_all();
}

int deviceResets(const std::string& mxid) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    auto cam = bus.findAny(mxid);
    // 0 also stands for an unknown id, so the count alone does not show that the camera exists.
    return cam ? cam->deviceResets : 0;
}

std::vector<ControlMessage> controlJournal(const std::string& mxid) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    // Messages already sent are in the input queues' hands until their
    // writer threads deliver them: wait for that (bounded, in case a writer
    // is held back by a stream nobody reads).
    bus.waitForInputsDelivered(lock, std::chrono::seconds(2));
    // Looked up only after the wait, so the result reflects the bus as it is then. The journal is
    // copied into the return value while the lock is still held.
    auto cam = bus.findAny(mxid);
    return cam ? cam->journal : std::vector<ControlMessage>{};
}

void clearJournal(const std::string& mxid) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    if(auto cam = bus.findAny(mxid)) cam->journal.clear();
}

LiveCounts liveCounts() {
    Bus& bus = Bus::instance();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return bus.liveCounts();
}

std::optional<std::string> cameraState(const std::string& mxid) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    auto cam = bus.findAny(mxid);
    if(!cam) return std::nullopt;
    // A known camera that is off the bus yields "off-bus"; nullopt means only that no camera has
    // this id.
    return std::string(detail::stateText(cam->state));
}

bool waitForState(const std::string& mxid, const std::string& state, std::chrono::milliseconds timeout) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    // The deadline is set after ensureLoaded, so loading does not use up the timeout, and the
    // timeout is not scaled here. The camera is looked up afresh at each check, so one plugged in
    // during the wait can satisfy it. The text must equal a state's text exactly; any other text
    // can never match.
    return bus.waitUntil(lock, detail::SteadyClock::now() + timeout, [&] {
        auto cam = bus.findAny(mxid);
        return cam && state == detail::stateText(cam->state);
    });
}

long long framesProduced(const std::string& mxid) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    auto cam = bus.findAny(mxid);
    return cam ? cam->framesProduced.load() : 0;
}

long long framesDroppedOnLink(const std::string& mxid) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    auto cam = bus.findAny(mxid);
    return cam ? cam->framesDroppedOnLink.load() : 0;
}

std::optional<PipelineSettings> startedPipeline(const std::string& mxid) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    auto cam = bus.findAny(mxid);
    // nullopt covers both an unknown id and a camera whose startedPipeline is empty.
    return cam ? cam->startedPipeline : std::nullopt;
}

}  // namespace lirra::sim

#include "Bus.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "XLink/XLink.h"

#if defined(LIRRA_SIM_HAVE_USB_EMULATION)
#include "lirra/usbemu/EmulatedUsbBus.hpp"
#endif

namespace lirra::sim::detail {

namespace {

const char* const kBuiltInScenario = R"({
  "timeScale": 1.0,
  "cameras": [
    { "mxid": "1844301011B546F500", "name": "1.1", "state": "camera-mode",
      "sensor": "IMX378", "usbSpeed": "super",
      "latencyMs": 35, "offBusMs": 1000, "bootMs": 1000, "uploadMs": 2000 }
  ]
})";

[[noreturn]] void bad(const std::string& where, const std::string& what) {
    throw std::invalid_argument("scenario: " + where + ": " + what);
}

std::string typeName(const nlohmann::json& j) {
    return j.type_name();
}

std::string getText(const nlohmann::json& j, const std::string& where) {
    if(!j.is_string()) bad(where, "expected a text, got " + typeName(j));
    return j.get<std::string>();
}

bool getBool(const nlohmann::json& j, const std::string& where) {
    if(!j.is_boolean()) bad(where, "expected true or false, got " + typeName(j));
    return j.get<bool>();
}

// Limits that keep every delay well inside the clock's range once scaled:
// at most an hour per step, a minute of latency, a thousandfold slow-down.
constexpr double kMaxDelayMs = 3600.0 * 1000.0;
constexpr double kMaxLatencyMs = 60.0 * 1000.0;
constexpr double kMaxTimeScale = 1000.0;

std::string limitText(double max) {
    std::ostringstream text;
    text.precision(15);
    text << max;
    return text.str();
}

double getNonNegative(const nlohmann::json& j, const std::string& where, double max = kMaxDelayMs) {
    if(!j.is_number()) bad(where, "expected a number, got " + typeName(j));
    const double v = j.get<double>();
    if(!(v >= 0)) bad(where, "must not be negative");
    if(!(v <= max)) bad(where, "too large (at most " + limitText(max) + ")");
    return v;
}

long long getCount(const nlohmann::json& j, const std::string& where) {
    if(!j.is_number_integer()) bad(where, "expected a whole number, got " + typeName(j));
    // An unsigned value past the signed range would wrap when read as one.
    if(j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
        bad(where, "too large (at most " + std::to_string(std::numeric_limits<long long>::max()) + ")");
    }
    const long long v = j.get<long long>();
    if(v < 0) bad(where, "must not be negative");
    return v;
}

const struct {
    XLinkError_t status;
    const char* text;
} kStatuses[] = {
    {X_LINK_SUCCESS, "success"},
    {X_LINK_INSUFFICIENT_PERMISSIONS, "insufficient-permissions"},
    {X_LINK_DEVICE_ALREADY_IN_USE, "device-already-in-use"},
    {X_LINK_COMMUNICATION_FAIL, "communication-fail"},
    {X_LINK_ERROR, "error"},
};

// Parses JSON text; every failure of the JSON library (syntax, a number
// that does not fit a double, ...) becomes the loader's own error, naming
// the last field name read before the failure.
nlohmann::json parseJson(const std::string& text, const std::string& what) {
    std::string lastKey;
    const nlohmann::json::parser_callback_t track = [&lastKey](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if(event == nlohmann::json::parse_event_t::key && parsed.is_string()) lastKey = parsed.get<std::string>();
        return true;
    };
    try {
        return nlohmann::json::parse(text, track);
    } catch(const nlohmann::json::exception& e) {
        const std::string near = lastKey.empty() ? "" : " (after field '" + lastKey + "')";
        throw std::invalid_argument(what + ": not valid JSON" + near + ": " + e.what());
    }
}

void requireObject(const nlohmann::json& j, const std::string& where) {
    if(!j.is_object()) bad(where, "expected an object, got " + typeName(j));
}

}  // namespace

const char* stateText(CamState s) {
    switch(s) {
        case CamState::CameraMode: return "camera-mode";
        case CamState::Booted: return "booted";
        case CamState::Bootloader: return "bootloader";
        case CamState::Unbooted: return "unbooted";
        case CamState::FlashBooted: return "flash-booted";
        case CamState::OffBus: return "off-bus";
    }
    return "off-bus";
}

std::optional<CamState> parseState(const std::string& text) {
    for(CamState s : {CamState::CameraMode, CamState::Booted, CamState::Bootloader, CamState::Unbooted, CamState::FlashBooted}) {
        if(text == stateText(s)) return s;
    }
    return std::nullopt;
}

const char* statusText(XLinkError_t status) {
    for(const auto& s : kStatuses) {
        if(s.status == status) return s.text;
    }
    return "error";
}

std::optional<XLinkError_t> parseStatus(const std::string& text) {
    for(const auto& s : kStatuses) {
        if(text == s.text) return s.status;
    }
    return std::nullopt;
}

XLinkDeviceState_t xlinkState(CamState s) {
    switch(s) {
        case CamState::CameraMode:
        case CamState::Booted: return X_LINK_BOOTED;
        case CamState::Bootloader: return X_LINK_BOOTLOADER;
        case CamState::Unbooted: return X_LINK_UNBOOTED;
        case CamState::FlashBooted: return X_LINK_FLASH_BOOTED;
        case CamState::OffBus: break;
    }
    return X_LINK_ANY_STATE;
}

Faults parseFaults(const nlohmann::json& j, const std::string& where) {
    requireObject(j, where);
    Faults f;
    for(auto it = j.begin(); it != j.end(); ++it) {
        const std::string key = it.key();
        const std::string w = where + "." + key;
        const auto& v = it.value();
        if(key == "jumpFails") {
            f.jumpFails = getText(v, w);
        } else if(key == "staysInCameraMode") {
            f.staysInCameraMode = getBool(v, w);
        } else if(key == "romBootFails") {
            f.romBootFails = getText(v, w);
        } else if(key == "staysInBootloader") {
            f.staysInBootloader = getBool(v, w);
        } else if(key == "returnsAs") {
            f.returnsAs = getText(v, w);
            if(f.returnsAs->empty()) bad(w, "must not be empty");
        } else if(key == "uploadFails") {
            f.uploadFails = getText(v, w);
        } else if(key == "lostAfterFrames") {
            f.lostAfterFrames = getCount(v, w);
        } else if(key == "stallsAfterFrames") {
            f.stallsAfterFrames = getCount(v, w);
        } else if(key == "sendFailsAfter") {
            f.sendFailsAfter = getCount(v, w);
        } else if(key == "closeFails") {
            if(v.is_string()) {
                f.closeFailsText = v.get<std::string>();
            } else if(v.is_boolean()) {
                f.closeFailsNonStd = v.get<bool>();
            } else {
                bad(w, "expected a text or true, got " + typeName(v));
            }
        } else {
            bad(w, "unknown fault");
        }
    }
    return f;
}

CameraConfig parseCamera(const nlohmann::json& j, const std::string& where) {
    requireObject(j, where);
    CameraConfig c;
    bool haveMxid = false;
    for(auto it = j.begin(); it != j.end(); ++it) {
        const std::string key = it.key();
        const std::string w = where + "." + key;
        const auto& v = it.value();
        if(key == "mxid") {
            c.mxid = getText(v, w);
            if(c.mxid.empty()) bad(w, "must not be empty");
            haveMxid = true;
        } else if(key == "name") {
            c.name = getText(v, w);
        } else if(key == "state") {
            const std::string s = getText(v, w);
            auto st = parseState(s);
            if(!st) bad(w, "unknown state '" + s + "' (camera-mode, booted, bootloader, unbooted or flash-booted)");
            c.state = *st;
        } else if(key == "sensor") {
            c.sensor = getText(v, w);
        } else if(key == "usbSpeed") {
            const std::string s = getText(v, w);
            if(s == "high") {
                c.usbSpeed = dai::UsbSpeed::HIGH;
            } else if(s == "super") {
                c.usbSpeed = dai::UsbSpeed::SUPER;
            } else if(s == "super-plus") {
                c.usbSpeed = dai::UsbSpeed::SUPER_PLUS;
            } else {
                bad(w, "unknown speed '" + s + "' (high, super or super-plus)");
            }
        } else if(key == "latencyMs") {
            c.latencyMs = getNonNegative(v, w, kMaxLatencyMs);
        } else if(key == "offBusMs") {
            c.offBusMs = getNonNegative(v, w);
        } else if(key == "bootMs") {
            c.bootMs = getNonNegative(v, w);
        } else if(key == "uploadMs") {
            c.uploadMs = getNonNegative(v, w);
        } else if(key == "status") {
            const std::string st = getText(v, w);
            auto status = parseStatus(st);
            if(!status) {
                std::string known;
                for(const auto& k : kStatuses) known += (known.empty() ? "" : ", ") + std::string(k.text);
                bad(w, "unknown status '" + st + "' (" + known + ")");
            }
            c.status = *status;
        } else if(key == "faults") {
            c.faults = parseFaults(v, w);
        } else {
            bad(w, "unknown field");
        }
    }
    if(!haveMxid) bad(where, "missing required field 'mxid'");
    return c;
}

Scenario parseScenario(const std::string& jsonText) {
    const nlohmann::json j = parseJson(jsonText, "scenario");
    requireObject(j, "top level");
    Scenario s;
    bool haveCameras = false;
    for(auto it = j.begin(); it != j.end(); ++it) {
        const std::string key = it.key();
        const auto& v = it.value();
        if(key == "timeScale") {
            s.timeScale = getNonNegative(v, key, kMaxTimeScale);
        } else if(key == "embeddedFirmwareMissing") {
            s.embeddedFirmwareMissing = getBool(v, key);
        } else if(key == "pipelineSerializationFails") {
            s.pipelineSerializationFails = getBool(v, key);
        } else if(key == "enumerationMs") {
            s.enumerationMs = getNonNegative(v, key);
        } else if(key == "enumerationOrderVaries") {
            s.enumerationOrderVaries = getBool(v, key);
        } else if(key == "cameras") {
            if(!v.is_array()) bad(key, "expected an array, got " + typeName(v));
            haveCameras = true;
            for(std::size_t i = 0; i < v.size(); ++i) {
                s.cameras.push_back(parseCamera(v[i], "cameras[" + std::to_string(i) + "]"));
            }
        } else {
            bad(key, "unknown field");
        }
    }
    if(!haveCameras) bad("top level", "missing required field 'cameras'");
    for(std::size_t i = 0; i < s.cameras.size(); ++i) {
        for(std::size_t k = 0; k < i; ++k) {
            if(s.cameras[k].mxid == s.cameras[i].mxid) {
                bad("cameras[" + std::to_string(i) + "].mxid", "duplicate MX id '" + s.cameras[i].mxid + "'");
            }
        }
        if(s.cameras[i].name.empty()) s.cameras[i].name = "1." + std::to_string(i + 1);
    }
    return s;
}

std::string readErrorText(const std::string& stream) {
    return "Communication exception - possible device error/misconfiguration. Original message 'Couldn't read data from stream: '" + stream
           + "' (X_LINK_ERROR)'";
}

std::string writeErrorText(const std::string& stream) {
    return "Communication exception - possible device error/misconfiguration. Original message 'Couldn't write data to stream: '" + stream
           + "' (X_LINK_ERROR)'";
}

// ---------------------------------------------------------------------------
// USB view

struct Bus::Usb {
#if defined(LIRRA_SIM_HAVE_USB_EMULATION)
    lirra::usbemu::EmulatedUsbBus bus;
#endif
};

void Bus::ensureUsb() {
    if(usbChecked) return;
    usbChecked = true;
#if defined(LIRRA_SIM_HAVE_USB_EMULATION)
    if(lirra::usbemu::preloadActive()) {
        try {
            usb = std::make_shared<Usb>();
        } catch(const std::exception&) {
            usb.reset();  // no USB view; the XLink view works regardless
        }
    }
#endif
}

void Bus::usbRemove(Camera& cam) {
#if defined(LIRRA_SIM_HAVE_USB_EMULATION)
    if(usb && cam.usbId >= 0) usb->bus.remove(cam.usbId);
#endif
    cam.usbId = -1;
}

void Bus::usbSync(Camera& cam) {
    usbRemove(cam);
#if defined(LIRRA_SIM_HAVE_USB_EMULATION)
    if(!usb || !cam.onBus || cam.state == CamState::OffBus) return;
    lirra::usbemu::UsbDeviceSpec d;
    const auto dot = cam.config.name.find('.');
    d.port = dot == std::string::npos ? cam.config.name : cam.config.name.substr(dot + 1);
    if(d.port.empty()) d.port = "1";
    d.vendorId = 0x03E7;
    d.serialNumber = cam.mxid;
    switch(cam.state) {
        case CamState::CameraMode:
            d.productId = 0xF63B;
            d.interfaces = {{lirra::usbemu::kVideoClass}, {lirra::usbemu::kAudioClass}};
            break;
        case CamState::Booted:
            d.productId = 0xF63B;
            d.interfaces = {{lirra::usbemu::kVendorClass}};
            break;
        case CamState::Bootloader:
            d.productId = 0xF63C;
            d.interfaces = {{lirra::usbemu::kVendorClass}};
            break;
        case CamState::Unbooted:
            d.productId = 0x2485;
            d.interfaces = {{lirra::usbemu::kVendorClass}};
            break;
        case CamState::FlashBooted:
            d.productId = 0xF63D;
            d.interfaces = {{lirra::usbemu::kVendorClass}};
            break;
        case CamState::OffBus: return;
    }
    try {
        cam.usbId = usb->bus.add(d);
    } catch(const std::exception&) {
        cam.usbId = -1;
    }
#endif
}

void Bus::usbClear() {
    for(auto& c : cameras) usbRemove(*c);
}

// ---------------------------------------------------------------------------

Bus& Bus::instance() {
    // Never destroyed: device threads of connections a caller never closed may
    // still lock it during exit. The reaper below only stops the timer thread
    // and removes the USB testbed.
    static Bus* bus = new Bus();
    static struct Reaper {
        ~Reaper() {
            bus->shutdown();
        }
    } reaper;
    return *bus;
}

void Bus::shutdown() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(mutex);
        timerStop = true;
        t = std::move(timer);
        // No state change will be carried out any more: waiters must not
        // wait for one.
        events.clear();
        usbClear();
        usb.reset();
    }
    changed.notify_all();
    timerWake.notify_all();
    if(t.joinable()) t.join();
}

void Bus::ensureLoaded(std::unique_lock<std::mutex>&) {
    if(!loaded) {
        const char* path = std::getenv("LIRRA_SIM_SCENARIO");
        if(path && *path) {
            std::ifstream in(path, std::ios::binary);
            if(!in) {
                loadError = std::string("simulated camera bus: cannot read scenario file '") + path + "' (LIRRA_SIM_SCENARIO)";
            } else {
                std::stringstream ss;
                ss << in.rdbuf();
                try {
                    install(parseScenario(ss.str()));
                } catch(const std::exception& e) {
                    loadError = std::string("simulated camera bus: bad scenario file '") + path + "' (LIRRA_SIM_SCENARIO): " + e.what();
                }
            }
        } else {
            install(parseScenario(kBuiltInScenario));
        }
        loaded = true;
    }
    if(loadError) throw std::runtime_error(*loadError);
}

void Bus::install(Scenario s) {
    ensureUsb();
    usbClear();
    for(auto& c : cameras) c->onBus = false;
    cameras.clear();
    for(auto it = events.begin(); it != events.end();) {
        it = events.erase(it);
    }
    scenario = std::move(s);
    for(auto& config : scenario.cameras) {
        auto cam = std::make_shared<Camera>(config);
        cameras.push_back(cam);
        usbSync(*cam);
    }
    scenario.cameras.clear();
    loaded = true;
    loadError.reset();
    failEnumRemaining = 0;
    failEnumWhat.clear();
    enumCount = 0;
    crashDumpWaits = 0;
    changed.notify_all();
}

void Bus::forget() {
    usbClear();
    for(auto& c : cameras) c->onBus = false;
    cameras.clear();
    events.clear();
    scenario = Scenario{};
    loaded = false;
    loadError.reset();
    failEnumRemaining = 0;
    failEnumWhat.clear();
    enumCount = 0;
    crashDumpWaits = 0;
    changed.notify_all();
}

SteadyClock::duration Bus::scaled(double ms) const {
    // The loader bounds delays and the scale; the clamp keeps a deadline of
    // now + delay representable whatever reaches here (environment timeouts
    // included), and a NaN counts as no delay.
    constexpr double kMaxNs = 1e17;  // about three years
    double ns = ms * scenario.timeScale * 1e6;
    if(!(ns > 0)) ns = 0;
    if(ns > kMaxNs) ns = kMaxNs;
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(static_cast<long long>(ns)));
}

SteadyClock::duration Bus::scaled(std::chrono::milliseconds ms) const {
    return scaled(static_cast<double>(ms.count()));
}

std::shared_ptr<Camera> Bus::findByMxid(const std::string& mxid, bool includeOffBus) const {
    for(auto& c : cameras) {
        if(c->mxid == mxid && (includeOffBus || c->state != CamState::OffBus)) return c;
    }
    return nullptr;
}

std::shared_ptr<Camera> Bus::findByName(const std::string& name, bool includeOffBus) const {
    for(auto& c : cameras) {
        if(c->config.name == name && (includeOffBus || c->state != CamState::OffBus)) return c;
    }
    return nullptr;
}

std::shared_ptr<Camera> Bus::findAny(const std::string& mxid) const {
    for(auto& c : cameras) {
        if(c->mxid == mxid) return c;
    }
    for(auto& c : cameras) {
        if(c->config.mxid == mxid) return c;
    }
    return nullptr;
}

dai::DeviceInfo Bus::infoOf(const Camera& cam) const {
    return dai::DeviceInfo(cam.config.name, cam.mxid, xlinkState(cam.state), X_LINK_USB_VSC, X_LINK_MYRIAD_X, cam.config.status);
}

std::vector<dai::DeviceInfo> Bus::enumerate() {
    ++enumCount;
    if(failEnumRemaining != 0) {
        if(failEnumRemaining > 0) --failEnumRemaining;
        throw std::runtime_error(failEnumWhat);
    }
    std::vector<dai::DeviceInfo> out;
    for(auto& c : cameras) {
        if(c->state != CamState::OffBus) out.push_back(infoOf(*c));
    }
    // XLink promises no order: with the scenario's say-so every call starts
    // the list at another camera.
    if(scenario.enumerationOrderVaries && out.size() > 1) {
        std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(enumCount % static_cast<int>(out.size())), out.end());
    }
    return out;
}

void Bus::setState(Camera& cam, CamState s) {
    cam.state = s;
    ++cam.epoch;
    usbSync(cam);
    changed.notify_all();
}

void Bus::leaveBus(const std::shared_ptr<Camera>& cam, CamState after, SteadyClock::duration delay, std::optional<std::string> newMxid) {
    setState(*cam, CamState::OffBus);
    // After shutdown nothing comes back: no event is left for a waiter to
    // wait for.
    if(timerStop) return;
    events.emplace(SteadyClock::now() + delay, Event{cam, cam->epoch, after, std::move(newMxid)});
    if(!timer.joinable()) {
        timer = std::thread([this] { timerLoop(); });
    }
    timerWake.notify_all();
}

void Bus::rebootToInitial(const std::shared_ptr<Camera>& cam) {
    if(!cam->onBus) return;
    leaveBus(cam, cam->config.state, scaled(cam->config.offBusMs), cam->config.mxid);
}

void Bus::timerLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    while(!timerStop) {
        if(events.empty()) {
            timerWake.wait(lock);
            continue;
        }
        const auto due = events.begin()->first;
        if(SteadyClock::now() < due) {
            timerWake.wait_until(lock, due);
            continue;
        }
        Event ev = std::move(events.begin()->second);
        events.erase(events.begin());
        // A camera that changed state in the meantime (unplugged, replaced,
        // rebooted again) ignores the stale event.
        if(!ev.cam->onBus || ev.cam->epoch != ev.epoch) {
            changed.notify_all();
            continue;
        }
        if(ev.newMxid) ev.cam->mxid = *ev.newMxid;
        setState(*ev.cam, ev.state);
    }
}

}  // namespace lirra::sim::detail

// ---------------------------------------------------------------------------
// Control interface

namespace lirra::sim {

using detail::Bus;

std::ostream& operator<<(std::ostream& out, const ControlCommand& c) {
    out << "{\"" << c.command << "\",{";
    for(std::size_t i = 0; i < c.args.size(); ++i) out << (i ? "," : "") << c.args[i];
    return out << "}}";
}

void loadScenario(const std::string& jsonText) {
    auto s = detail::parseScenario(jsonText);
    Bus& bus = Bus::instance();
    std::lock_guard<std::mutex> lock(bus.mutex);
    bus.install(std::move(s));
}

void loadScenarioFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if(!in) throw std::invalid_argument("scenario file '" + path + "': cannot be read");
    std::stringstream ss;
    ss << in.rdbuf();
    try {
        loadScenario(ss.str());
    } catch(const std::exception& e) {
        throw std::invalid_argument("scenario file '" + path + "': " + e.what());
    }
}

void reset() {
    Bus& bus = Bus::instance();
    std::lock_guard<std::mutex> lock(bus.mutex);
    bus.forget();
}

void plug(const std::string& cameraJson) {
    const nlohmann::json j = detail::parseJson(cameraJson, "camera");
    auto config = detail::parseCamera(j, "camera");
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    for(auto& c : bus.cameras) {
        if(c->mxid == config.mxid || c->config.mxid == config.mxid) {
            throw std::invalid_argument("camera: duplicate MX id '" + config.mxid + "'");
        }
    }
    if(config.name.empty()) config.name = "1." + std::to_string(bus.cameras.size() + 1);
    auto cam = std::make_shared<detail::Camera>(config);
    bus.cameras.push_back(cam);
    bus.setState(*cam, cam->state);
}

void unplug(const std::string& mxid) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    auto cam = bus.findAny(mxid);
    if(!cam) return;
    cam->state = detail::CamState::OffBus;
    ++cam->epoch;
    cam->onBus = false;
    bus.setState(*cam, detail::CamState::OffBus);
    bus.cameras.erase(std::remove(bus.cameras.begin(), bus.cameras.end(), cam), bus.cameras.end());
    bus.changed.notify_all();
}

void setFaults(const std::string& mxid, const std::string& faultsJson) {
    const nlohmann::json j = detail::parseJson(faultsJson, "faults");
    auto f = detail::parseFaults(j, "faults");
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    auto cam = bus.findAny(mxid);
    if(!cam) throw std::invalid_argument("faults: no camera with MX id '" + mxid + "'");
    cam->config.faults = f;
}

void failEnumerations(int count, std::string what) {
    Bus& bus = Bus::instance();
    std::lock_guard<std::mutex> lock(bus.mutex);
    bus.failEnumRemaining = count < 0 ? -1 : count;
    bus.failEnumWhat = std::move(what);
}

int enumerationCount() {
    Bus& bus = Bus::instance();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return bus.enumCount;
}

int crashDumpWaits() {
    Bus& bus = Bus::instance();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return bus.crashDumpWaits;
}

std::vector<ControlMessage> controlJournal(const std::string& mxid) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    // Messages already sent are in the input queues' hands until their
    // writer threads deliver them: wait for that (bounded, in case a writer
    // is held back by a stream nobody reads).
    bus.changed.wait_for(lock, std::chrono::seconds(2), [&] { return bus.inputsInFlight <= 0; });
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
    LiveCounts c;
    c.deviceConnections = bus.liveConnections.load();
    c.queues = bus.liveQueues.load();
    c.threads = bus.liveThreads.load();
    c.pendingTransitions = bus.pendingTransitions();
    return c;
}

std::optional<std::string> cameraState(const std::string& mxid) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
    auto cam = bus.findAny(mxid);
    if(!cam) return std::nullopt;
    return std::string(detail::stateText(cam->state));
}

bool waitForState(const std::string& mxid, const std::string& state, std::chrono::milliseconds timeout) {
    Bus& bus = Bus::instance();
    std::unique_lock<std::mutex> lock(bus.mutex);
    bus.ensureLoaded(lock);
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

}  // namespace lirra::sim

// The scenario file's reader (see ScenarioFormat.hpp).
#include "lirra/scenario/ScenarioFormat.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace lirra::scenario {

namespace {

// Turns scenario JSON into plain Scenario, Camera and Faults values and refuses fields it does not
// know. parseScenario gets a JSON tree from parseJson, walks the top-level fields and hands array
// entries to parseCamera, which passes a faults object on to parseFaults; absent optional fields
// keep the struct defaults. A path such as cameras[0].faults.jumpFails is built up on the way
// down, so the small typed getters can name the offending field. The first problem ends the parse
// with an exception, so no half-filled scenario is returned. Checks that compare cameras run last,
// once the whole list is read.
const char* const kBuiltInScenarioText = R"({
  "timeScale": 1.0,
  "cameras": [
    { "mxid": "1844301011B546F500", "name": "1.1", "state": "camera-mode",
      "sensor": "IMX378", "usbSpeed": "super",
      "latencyMs": 35, "offBusMs": 1000, "bootMs": 1000, "uploadMs": 2000 }
  ]
})";

// Callers rely on this not returning: they use a value right after the check that would have
// called it, such as dereferencing an optional.
[[noreturn]] void bad(const std::string& where, const std::string& what) {
    throw std::invalid_argument("scenario: " + where + ": " + what);
}

std::string typeName(const nlohmann::json& j) {
    return j.type_name();
}

std::string getText(const nlohmann::json& j, const std::string& where) {
    if (!j.is_string()) bad(where, "expected a text, got " + typeName(j));
    return j.get<std::string>();
}

bool getBool(const nlohmann::json& j, const std::string& where) {
    if (!j.is_boolean()) bad(where, "expected true or false, got " + typeName(j));
    return j.get<bool>();
}

// Limits that keep every delay well inside the clock's range once scaled:
// at most an hour per step, a minute of latency, a thousandfold slow-down.
constexpr double kMaxDelayMs = 3600.0 * 1000.0;
constexpr double kMaxLatencyMs = 60.0 * 1000.0;
// With both limits reached, a step lasts 3,600,000 ms x 1000 = 3.6e9 ms, or 3.6e18 ns, which still
// fits a signed 64-bit nanosecond count (about 9.2e18).
constexpr double kMaxTimeScale = 1000.0;

std::string limitText(double max) {
    std::ostringstream text;
    // The default precision of 6 would print 3600000 as 3.6e+06; 15 digits keep it a plain number
    // in the message.
    text.precision(15);
    text << max;
    return text.str();
}

// Both bounds are inclusive, so 0 and the maximum itself pass. Integers and fractions are both
// accepted and read as double.
double getNonNegative(const nlohmann::json& j, const std::string& where, double max = kMaxDelayMs) {
    if (!j.is_number()) bad(where, "expected a number, got " + typeName(j));
    const double v = j.get<double>();
    // Written as a negated comparison so that a NaN, for which both v >= 0 and v < 0 are false, is
    // refused too.
    if (!(v >= 0)) bad(where, "must not be negative");
    if (!(v <= max)) bad(where, "too large (at most " + limitText(max) + ")");
    return v;
}

long long getCount(const nlohmann::json& j, const std::string& where) {
    // The test goes by how the number is stored: 3 passes, 3.0 is a floating-point value and does
    // not. A literal too long for 64 bits is stored as floating point and is also refused here.
    if (!j.is_number_integer()) bad(where, "expected a whole number, got " + typeName(j));
    // An unsigned value past the signed range would wrap when read as one.
    if (j.is_number_unsigned() &&
        j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
        bad(where, "too large (at most " + std::to_string(std::numeric_limits<long long>::max()) + ")");
    }
    const long long v = j.get<long long>();
    if (v < 0) bad(where, "must not be negative");
    return v;
}

// Shared by parseStatus, statusName and the list of known names in parseCamera's error. A new
// Status needs a row here, otherwise the file cannot name it and statusName answers "error" for
// it.
const struct {
    Status status;
    const char* text;
} kStatuses[] = {
    {Status::Success, "success"},
    {Status::InsufficientPermissions, "insufficient-permissions"},
    {Status::DeviceAlreadyInUse, "device-already-in-use"},
    {Status::CommunicationFail, "communication-fail"},
    {Status::Error, "error"},
};

std::optional<Status> parseStatus(const std::string& text) {
    for (const auto& s : kStatuses) {
        if (text == s.text) return s.status;
    }
    return std::nullopt;
}

void requireObject(const nlohmann::json& j, const std::string& where) {
    if (!j.is_object()) bad(where, "expected an object, got " + typeName(j));
}

}  // namespace

// Parses JSON text; every failure of the JSON library (syntax, a number
// that does not fit a double, ...) becomes the loader's own error, naming
// the last field name read before the failure.
nlohmann::json parseJson(const std::string& text, const std::string& what) {
    // Outlives the parse call so the handler below can still read it. It holds the bare key, at
    // whatever depth it was read, not a full path.
    std::string lastKey;
    const nlohmann::json::parser_callback_t track = [&lastKey](int, nlohmann::json::parse_event_t event,
                                                               nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && parsed.is_string()) lastKey = parsed.get<std::string>();
        // True keeps the parsed element; false would make the library drop it from the result.
        return true;
    };
    try {
        return nlohmann::json::parse(text, track);
    } catch (const nlohmann::json::exception& e) {
        // For example, a stray bracket right after "cameras": adds (after field 'cameras'). The
        // part is left out when the failure comes before a field name was read.
        const std::string near = lastKey.empty() ? "" : " (after field '" + lastKey + "')";
        throw std::invalid_argument(what + ": not valid JSON" + near + ": " + e.what());
    }
}

const char* builtInScenario() {
    return kBuiltInScenarioText;
}

std::optional<std::string> readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    // An empty file inserts nothing, which sets only the string stream's fail bit; the result is
    // then an empty text, not nullopt.
    ss << in.rdbuf();
    return ss.str();
}

const char* statusName(Status status) {
    for (const auto& s : kStatuses) {
        if (s.status == status) return s.text;
    }
    return "error";
}

std::optional<State> stateNamed(const std::string& text) {
    // The index is cast straight to State, so kStateNames must keep the enum's order: "unbooted"
    // is found at index 3, which is State::Unbooted.
    for (int i = 0; i < static_cast<int>(std::size(kStateNames)); ++i) {
        if (text == kStateNames[i]) return static_cast<State>(i);
    }
    return std::nullopt;
}

std::string stateNamesText() {
    std::string names;
    const std::size_t n = std::size(kStateNames);
    // Joins everything but the last name with commas; the last follows " or ". One operand has to
    // be a std::string, since two character pointers cannot be added.
    for (std::size_t i = 0; i + 1 < n; ++i) names += (i ? ", " : "") + std::string(kStateNames[i]);
    return names + " or " + kStateNames[n - 1];
}

// Unknown names are refused rather than skipped, so a misspelt fault cannot quietly leave a camera
// without it.
Faults parseFaults(const nlohmann::json& j, const std::string& where) {
    requireObject(j, where);
    Faults f;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string key = it.key();
        const std::string w = where + "." + key;
        const auto& v = it.value();
        if (key == "jumpFails") {
            f.jumpFails = getText(v, w);
        } else if (key == "staysInCameraMode") {
            f.staysInCameraMode = getBool(v, w);
        } else if (key == "romBootFails") {
            f.romBootFails = getText(v, w);
        } else if (key == "staysInBootloader") {
            f.staysInBootloader = getBool(v, w);
        } else if (key == "returnsAs") {
            f.returnsAs = getText(v, w);
            // Only this text must be non-empty. For the other faults an empty text still sets the
            // optional, so the fault counts as present.
            if (f.returnsAs->empty()) bad(w, "must not be empty");
        } else if (key == "uploadFails") {
            f.uploadFails = getText(v, w);
        } else if (key == "lostAfterFrames") {
            f.lostAfterFrames = getCount(v, w);
        } else if (key == "stallsAfterFrames") {
            f.stallsAfterFrames = getCount(v, w);
        } else if (key == "sendFailsAfter") {
            f.sendFailsAfter = getCount(v, w);
        } else if (key == "closeFails") {
            // One field in the file feeds two members: a text goes to closeFailsText, a boolean to
            // closeFailsNonStd. A plain false is accepted and equals the default.
            if (v.is_string()) {
                f.closeFailsText = v.get<std::string>();
            } else if (v.is_boolean()) {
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

namespace {

// 18 hexadecimal digits, the form of a chip's MX id.
bool looksLikeMxId(const std::string& id) {
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    return id.size() == 18 && std::all_of(id.begin(), id.end(),
                                          [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
}

}  // namespace

// A camera without a name comes back with an empty one, because its position in the list is known
// only to parseScenario, which fills it in.
Camera parseCamera(const nlohmann::json& j, const std::string& where) {
    requireObject(j, where);
    Camera c;
    bool haveMxid = false;
    // The library's default object type is sorted by key, so fields arrive in name order, not file
    // order. With several mistakes in one camera, the one reported follows that order.
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string key = it.key();
        const std::string w = where + "." + key;
        const auto& v = it.value();
        if (key == "mxid") {
            c.mxid = getText(v, w);
            if (c.mxid.empty()) bad(w, "must not be empty");
            // The real stack reads a camera's id in USB ROM boot from the
            // chip, with its last byte 00; an id that looks like an MX id but
            // ends otherwise would be another camera there.
            if (looksLikeMxId(c.mxid) && c.mxid.compare(c.mxid.size() - 2, 2, "00") != 0)
                bad(w, "MX id '" + c.mxid +
                           "' does not end in 00: real MX ids do (the real stack lists a camera in USB ROM boot "
                           "with 00 as its last byte)");
            haveMxid = true;
        } else if (key == "name") {
            c.name = getText(v, w);
        } else if (key == "state") {
            const std::string s = getText(v, w);
            auto st = stateNamed(s);
            if (!st) bad(w, "unknown state '" + s + "' (" + stateNamesText() + ")");
            c.state = *st;
        } else if (key == "sensor") {
            c.sensor = getText(v, w);
        } else if (key == "usbSpeed") {
            const std::string s = getText(v, w);
            if (s == "high") {
                c.usbSpeed = UsbSpeed::High;
            } else if (s == "super") {
                c.usbSpeed = UsbSpeed::Super;
            } else if (s == "super-plus") {
                c.usbSpeed = UsbSpeed::SuperPlus;
            } else {
                bad(w, "unknown speed '" + s + "' (high, super or super-plus)");
            }
        } else if (key == "latencyMs") {
            // Latency has its own limit of 60,000 ms; the other delays use the default of
            // 3,600,000 ms.
            c.latencyMs = getNonNegative(v, w, kMaxLatencyMs);
        } else if (key == "offBusMs") {
            c.offBusMs = getNonNegative(v, w);
        } else if (key == "bootMs") {
            c.bootMs = getNonNegative(v, w);
        } else if (key == "uploadMs") {
            c.uploadMs = getNonNegative(v, w);
        } else if (key == "status") {
            const std::string st = getText(v, w);
            auto status = parseStatus(st);
            if (!status) {
                std::string known;
                for (const auto& k : kStatuses) known += (known.empty() ? "" : ", ") + std::string(k.text);
                bad(w, "unknown status '" + st + "' (" + known + ")");
            }
            c.status = *status;
        } else if (key == "faults") {
            c.faults = parseFaults(v, w);
        } else {
            bad(w, "unknown field");
        }
    }
    if (!haveMxid) bad(where, "missing required field 'mxid'");
    return c;
}

Scenario parseScenario(const std::string& jsonText) {
    const nlohmann::json j = parseJson(jsonText, "scenario");
    requireObject(j, "top level");
    Scenario s;
    bool haveCameras = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string key = it.key();
        const auto& v = it.value();
        if (key == "timeScale") {
            s.timeScale = getNonNegative(v, key, kMaxTimeScale);
        } else if (key == "embeddedFirmwareMissing") {
            s.embeddedFirmwareMissing = getBool(v, key);
        } else if (key == "pipelineSerializationFails") {
            s.pipelineSerializationFails = getBool(v, key);
        } else if (key == "enumerationMs") {
            s.enumerationMs = getNonNegative(v, key);
        } else if (key == "enumerationOrderVaries") {
            s.enumerationOrderVaries = getBool(v, key);
        } else if (key == "cameras") {
            if (!v.is_array()) bad(key, "expected an array, got " + typeName(v));
            // Only the field's presence is required: an empty array passes and gives a scenario
            // without cameras.
            haveCameras = true;
            for (std::size_t i = 0; i < v.size(); ++i) {
                s.cameras.push_back(parseCamera(v[i], "cameras[" + std::to_string(i) + "]"));
            }
        } else {
            bad(key, "unknown field");
        }
    }
    if (!haveCameras) bad("top level", "missing required field 'cameras'");
    for (std::size_t i = 0; i < s.cameras.size(); ++i) {
        // Compares with earlier cameras only, so the error names the later one: for ids A, B, A it
        // points at cameras[2].mxid. The comparison is exact, so ids differing in letter case
        // count as different.
        for (std::size_t k = 0; k < i; ++k) {
            if (s.cameras[k].mxid == s.cameras[i].mxid) {
                bad("cameras[" + std::to_string(i) + "].mxid", "duplicate MX id '" + s.cameras[i].mxid + "'");
            }
        }
        // Numbered from one by position in the file: an unnamed second camera becomes "1.2", even
        // if the first has its own name. A name written as an empty text is replaced as well.
        if (s.cameras[i].name.empty()) s.cameras[i].name = "1." + std::to_string(i + 1);
    }
    return s;
}

}  // namespace lirra::scenario

/*
 * Turns HTTP requests into complete answers: routeOf() maps method and path to a route, and
 * ViewApi::handle() carries that route out. The free functions between them build answers, take
 * request targets apart and compare Host, Origin and other texts; they keep no state. The handlers
 * share one session, whose controls, orientation and camera handle they use under its mutex, while
 * pictures and statistics come from the frame hub without that lock. Input that makes no sense is
 * answered with 400, a lost or closed camera with 409.
 */
#include "ViewApi.hpp"

#include "ControlPanel.hpp"
#include "FrameHub.hpp"
#include "PictureRegions.hpp"
#include "Snapshot.hpp"
#include "ViewPage.hpp"

#include <algorithm>
#include <cmath>

#ifdef LIRRA_TOOL_SIMULATED
#include "lirra/sim/Simulator.hpp"
#endif

namespace lirra::tool::view {
namespace {

// A lens in a dark square: the tab's icon.
constexpr const char* kFavicon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\">"
    "<rect width=\"16\" height=\"16\" rx=\"3\" fill=\"#1f2226\"/>"
    "<circle cx=\"8\" cy=\"8\" r=\"5\" fill=\"#9ecbff\"/><circle cx=\"8\" cy=\"8\" r=\"2.5\" fill=\"#15171a\"/>"
    "</svg>";

// The text is copied up to its terminating NUL, and the status stays at ApiResponse's default.
ApiResponse staticFile(const char* text, const char* type) {
    ApiResponse r;
    r.contentType = type;
    r.body = text;
    return r;
}

bool isIpLiteral(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') return host.size() > 2 && host.back() == ']';
    return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Gives -1 for anything but a hex digit, so callers test the result before calculating with it:
// 'b' gives 11.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The path must match an entry exactly, so the query has to be cut off beforehand. An unknown path
// gives a default RouteInfo; a known path with another method gives WrongMethod and the list of
// methods it does take.
RouteInfo routeOf(std::string_view method, std::string_view path) {
    struct Entry {
        const char* method;
        const char* path;
        Route route;
        bool needsToken;
        bool takesBody;
    };
    static const Entry table[] = {
        {"GET", "/", Route::Page, false, false},
        {"GET", "/app.js", Route::AppJs, false, false},
        {"GET", "/style.css", Route::StyleCss, false, false},
        {"GET", "/favicon.svg", Route::Favicon, false, false},
        {"GET", "/favicon.ico", Route::Favicon, false, false},
        {"GET", "/api/state", Route::State, true, false},
        {"POST", "/api/controls", Route::Controls, true, true},
        {"POST", "/api/region", Route::Region, true, true},
        {"POST", "/api/autofocus", Route::Autofocus, true, false},
        {"POST", "/api/stop", Route::Stop, true, false},
        {"GET", "/api/stats", Route::Stats, true, false},
#ifdef LIRRA_TOOL_SIMULATED
        {"GET", "/api/sim/journal", Route::Journal, true, false},
#endif
        {"GET", "/snapshot.png", Route::Snapshot, true, false},
        {"GET", "/socket", Route::Socket, true, false},
    };
    std::string allow;
    for (const Entry& e : table) {
        if (path != e.path) continue;
        const bool get = std::string_view(e.method) == "GET";
        // HEAD is accepted wherever GET is, except on the socket, whose upgrade handshake has to
        // be a GET.
        const bool headToo = get && e.route != Route::Socket;
        if (method == e.method || (headToo && method == "HEAD"))
            return RouteInfo{e.route, e.needsToken, e.takesBody, {}};
        // The loop goes on after a mismatch, so a path entered under several methods would list
        // them all. DELETE on /api/state yields "GET, HEAD", GET on /api/stop yields "POST".
        allow += std::string(allow.empty() ? "" : ", ") + e.method + (headToo ? ", HEAD" : "");
    }
    if (allow.empty()) return RouteInfo{};
    return RouteInfo{Route::WrongMethod, false, false, allow};
}

ApiResponse jsonResponse(int status, const nlohmann::json& body) {
    ApiResponse r;
    r.status = status;
    r.contentType = "application/json";
    // Texts that came from outside are replaced where they are not UTF-8
    // rather than failing the answer.
    r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
}

ApiResponse refusal(int status, const std::string& why) {
    return jsonResponse(status, {{"error", why}});
}

// Without a '?' find() returns npos, and substr() then keeps the whole target.
std::string_view targetPath(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// Returns the first parameter of that name, decoded; the name itself is compared as it was sent. A
// missing parameter and one without a value both give an empty string. From
// "/socket?since=12&note=a%2Bb+c", "note" gives "a+b c".
std::string queryParam(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        // The last pair has no '&' behind it; emptying the rest is what ends the loop.
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) != name) continue;
        const std::string_view raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Both digits must lie within the value and be hex, otherwise the '%' is kept as an
            // ordinary character: "%4" and "%zz" come out unchanged.
            if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
                out += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
                i += 2;
            } else {
                out += raw[i] == '+' ? ' ' : raw[i];
            }
        }
        return out;
    }
    return {};
}

// The host must end in the port and have something before it, so ":8080" alone fails. For address
// "::1" and port 8080, "[::1]:8080" and "localhost:8080" both pass. The comparison is
// case-sensitive.
bool hostAllowed(std::string_view host, const std::string& address, int port) {
    const std::string suffix = ":" + std::to_string(port);
    if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
    const std::string_view name = host.substr(0, host.size() - suffix.size());
    // Bound to all interfaces, there is no single address to compare with. Any numeric host is
    // then accepted, but a name that merely resolves to this machine is not.
    const bool wildcard = address == "0.0.0.0" || address == "::";
    const bool loopbackName = address == "localhost";
    const bool loopbackAddress = address == "127.0.0.1" || address == "::1";
    return name == address || name == "[" + address + "]" || (loopbackAddress && name == "localhost") ||
           (loopbackName && (name == "127.0.0.1" || name == "[::1]")) || (wildcard && isIpLiteral(name));
}

bool originAllowed(std::string_view origin, std::string_view host) {
    return origin.size() == host.size() + 7 && origin.substr(0, 7) == "http://" && origin.substr(7) == host;
}

// Differences are gathered over the full length instead of stopping at the first, so the time
// taken does not tell where two texts of equal length part. A difference in length does return
// early.
bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

nlohmann::json ViewApi::state() {
    // One lock for the whole answer, so values, orientation and open state belong to the same
    // moment.
    std::lock_guard<std::mutex> lock(session_.mutex);
    return {{"panel", panelDescription()},
            {"values", panelValues(session_.controls)},
            {"orientation", session_.orientation},
            {"camera", session_.cameraId},
            {"open", session_.handle != nullptr}};
}

// Gives the refusal for a lost camera without waiting for a frame or the camera; nullopt means
// handle() has work to do. Routes that need no camera, such as State and Stop, are let through
// even after a loss.
std::optional<ApiResponse> ViewApi::answerAtOnce(Route route) const {
    switch (route) {
    case Route::Controls:
    case Route::Region:
    case Route::Autofocus:
    case Route::Snapshot: {
        const std::string lost = session_.lost();
        if (!lost.empty()) return refusal(409, lost);
        return std::nullopt;
    }
    default: return std::nullopt;
    }
}

ApiResponse ViewApi::handle(Route route, const std::string& body) {
    if (auto now = answerAtOnce(route)) return *now;
    switch (route) {
    case Route::Page: return staticFile(kPageIndexHtml, "text/html; charset=utf-8");
    case Route::AppJs: return staticFile(kPageAppJs, "text/javascript; charset=utf-8");
    case Route::StyleCss: return staticFile(kPageStyleCss, "text/css; charset=utf-8");
    case Route::Favicon: return staticFile(kFavicon, "image/svg+xml");
    case Route::State: return jsonResponse(200, state());
    case Route::Controls: return controls(body);
    case Route::Region: return region(body);
    case Route::Autofocus: {
        std::lock_guard<std::mutex> lock(session_.mutex);
        // Not being lost does not mean being open, so the handle is tested as well, under the same
        // lock that covers its use.
        if (session_.handle == nullptr) return refusal(409, "the camera is not open");
        lirra_trigger_autofocus(session_.handle);
        return jsonResponse(200, {{"ok", true}});
    }
    // Only raises the flag, so this answer is returned without waiting for the stop itself.
    case Route::Stop: session_.stopRequested.store(true); return jsonResponse(200, {{"ok", true}});
    case Route::Stats: {
        // One copy serves the whole answer, so the percentile is worked out from the very counts
        // sent along with it.
        const EncoderStats s = frames_.stats();
        return jsonResponse(200, {{"framesSeen", s.framesSeen},
                                  {"framesEncoded", s.framesEncoded},
                                  {"encodeCpuSeconds", s.encodeCpuSeconds},
                                  {"copyCpuSeconds", s.copyCpuSeconds},
                                  {"encodedWidth", s.encodedWidth},
                                  {"encodedHeight", s.encodedHeight},
                                  {"deliveries", s.deliveries},
                                  {"deliverySeconds", s.deliverySeconds},
                                  {"deliveryMaxSeconds", s.deliveryMaxSeconds},
                                  {"deliveryP99Ms", deliveryPercentileMs(s.deliveryCounts, 0.99)},
                                  {"deliveryBucketEndsMs", deliveryBucketEnds()},
                                  {"deliveryCounts", s.deliveryCounts},
                                  {"viewers", s.viewers}});
    }
    case Route::Journal: {
#ifdef LIRRA_TOOL_SIMULATED
        // The simulated camera's control journal, for tests of the page.
        std::string id;
        {
            // The lock covers just the copy of the id; the journal is read and converted without
            // holding up the session.
            std::lock_guard<std::mutex> lock(session_.mutex);
            id = session_.cameraId;
        }
        nlohmann::json out = nlohmann::json::array();
        for (const auto& message : lirra::sim::controlJournal(id)) {
            nlohmann::json m = nlohmann::json::array();
            for (const auto& c : message) m.push_back({{"command", c.command}, {"args", c.args}});
            out.push_back(m);
        }
        return jsonResponse(200, out);
#else
        // Without the simulator this route ends in the 404 below, like an unknown path.
        break;
#endif
    }
    case Route::Snapshot: return snapshot();
    case Route::Socket:
    case Route::NotFound: break;
    case Route::WrongMethod: return refusal(405, "method not allowed here");
    }
    return refusal(404, "not found");
}

ApiResponse ViewApi::controls(const std::string& body) {
    // Malformed JSON gives a discarded value here instead of an exception, and applyPanelValues()
    // receives it as it is.
    const nlohmann::json values = nlohmann::json::parse(body, nullptr, false);
    std::lock_guard<std::mutex> lock(session_.mutex);
    try {
        applyPanelValues(session_.controls, values);
    } catch (const std::exception& e) {
        return refusal(400, e.what());
    }
    // With no camera open the values are only stored. Either way the answer is read back from the
    // stored record, so the page sees what was kept.
    if (session_.handle != nullptr) lirra_set_controls(session_.handle, &session_.controls);
    return jsonResponse(200, {{"values", panelValues(session_.controls)}});
}

// Checks everything about the request before taking the lock, so a bad one leaves session and
// camera untouched. Malformed JSON, a missing key and a wrong type all make at() or get() throw
// and share one answer.
ApiResponse ViewApi::region(const std::string& body) {
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    static const char* kExpected =
        "expected {kind: \"focus\" or \"exposure\", x, y, w, h} as fractions of the picture: x and y from 0 to "
        "below 1, w and h above 0 up to 1";
    Region picture{};
    std::string kind;
    try {
        kind = j.at("kind").get<std::string>();
        picture =
            Region{j.at("x").get<double>(), j.at("y").get<double>(), j.at("w").get<double>(), j.at("h").get<double>()};
    } catch (const std::exception&) {
        return refusal(400, kExpected);
    }
    if (kind != "focus" && kind != "exposure") return refusal(400, "unknown region kind '" + kind + "'");
    const auto fraction = [](double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; };
    // A start of exactly 1 is excluded because nothing of the region would be left inside the
    // picture.
    if (!fraction(picture.x) || !fraction(picture.y) || !fraction(picture.w) || !fraction(picture.h) ||
        picture.x >= 1.0 || picture.y >= 1.0 || picture.w <= 0.0 || picture.h <= 0.0)
        return refusal(400, kExpected);
    // What reaches past the picture's edge is cut off there, and the answer
    // names the region the camera is given.
    picture.w = std::min(picture.w, 1.0 - picture.x);
    // The start is below 1, so the remainder stays above 0: y 0.75 with h 0.5 becomes h 0.25.
    picture.h = std::min(picture.h, 1.0 - picture.y);
    std::lock_guard<std::mutex> lock(session_.mutex);
    if (session_.handle == nullptr) return refusal(409, "the camera is not open");
    // The page gives the region in the picture as shown, the camera takes it in sensor
    // coordinates; the orientation links the two, and is read under the lock.
    const Region sensor = pictureToSensorRegion(session_.orientation, picture);
    const auto x = static_cast<float>(sensor.x), y = static_cast<float>(sensor.y), w = static_cast<float>(sensor.w),
               h = static_cast<float>(sensor.h);
    if (kind == "focus") {
        lirra_set_focus_region(session_.handle, x, y, w, h);
        // The camera now focuses automatically on the region: the stored
        // record says so too, so the panel shows what the camera does.
        session_.controls.af_mode = 1;
        session_.controls.manual_focus = false;
    } else {
        // Exposure changes none of the stored controls, so the values in the answer are the same
        // as before.
        lirra_set_exposure_region(session_.handle, x, y, w, h);
    }
    return jsonResponse(200, {{"sensor", {{"x", sensor.x}, {"y", sensor.y}, {"w", sensor.w}, {"h", sensor.h}}},
                              {"values", panelValues(session_.controls)}});
}

// May block for up to snapshotWait_ and then for the encoding, so it does not belong on a thread
// that must stay responsive. The session mutex is not taken here, which leaves the controls usable
// meanwhile.
ApiResponse ViewApi::snapshot() {
    Nv12Frame frame;
    if (!frames_.snapshot(frame, snapshotWait_)) {
        // Woken by the loss, or no frame within the wait.
        const std::string lost = session_.lost();
        // The reason for a loss takes precedence: 409 when the camera is gone, 503 when it merely
        // delivered nothing in time.
        return lost.empty() ? refusal(503, "no frame from the camera") : refusal(409, lost);
    }
    ApiResponse r;
    try {
        r.body = snapshotPng(frame);
    } catch (const std::exception& e) {
        return refusal(500, e.what());
    }
    r.contentType = "image/png";
    // Makes the browser save the picture under this name instead of showing it.
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"lirra-snapshot.png\"");
    return r;
}

}  // namespace lirra::tool::view

// What 'lirra view' answers, apart from how it gets there: the routes, the
// guards (Host, Origin, token) and the handlers of the requests that read
// or change the session. No networking here; ViewServer carries requests in
// and answers out.
//
// Threads: handle() runs on the server's worker threads, never on its I/O
// thread, because it may wait (a library call under the session lock, a
// snapshot waiting for a frame and encoding it).
#pragma once

#include "LirraBridge.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirra::tool::view {

class FrameHub;

// The open session as the handlers see it.
struct ViewSession {
    std::mutex mutex;                     // guards the members below; held across one library call
    LirraDeviceHandle* handle = nullptr;  // null before the open and after the close
    lirra_controls controls{};            // the record last given to lirra_set_controls
    int orientation = 0;                  // lirra_open_options code
    std::string cameraId;
    std::atomic<bool> stopRequested{false};
};

enum class Route {
    Page,
    AppJs,
    StyleCss,
    Favicon,  // no token
    State,
    Controls,
    Region,
    Autofocus,
    Stop,
    Stats,
    Journal,
    Snapshot,  // token
    Socket,    // token; the page's one connection
    NotFound,
    WrongMethod,
};

struct RouteInfo {
    Route route = Route::NotFound;
    bool needsToken = false;
    bool takesBody = false;  // only these read a body (at most kMaxBody bytes)
};

RouteInfo routeOf(std::string_view method, std::string_view path);

struct ApiResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

ApiResponse jsonResponse(int status, const nlohmann::json& body);
ApiResponse refusal(int status, const std::string& why);

// The request target split into its path and one query parameter's value
// (percent-decoded; empty when absent).
std::string_view targetPath(std::string_view target);
std::string queryParam(std::string_view target, std::string_view name);

// Whether a request's Host header names the address the server listens on
// (address as given to --listen; a wildcard accepts any IP literal).
bool hostAllowed(std::string_view host, const std::string& address, int port);
// A request that carries an Origin must come from the page itself.
bool originAllowed(std::string_view origin, std::string_view host);

// Constant time in the content: the token is a secret.
bool sameText(std::string_view a, std::string_view b);

class ViewApi {
public:
    ViewApi(ViewSession& session, FrameHub& frames) : session_(session), frames_(frames) {}

    // Routes that need the token have been checked already.
    ApiResponse handle(Route route, const std::string& body);

    // {panel, values, orientation, camera, open}: sent on the page's
    // connection when it opens, and by GET /api/state.
    nlohmann::json state();

private:
    ApiResponse controls(const std::string& body);
    ApiResponse region(const std::string& body);
    ApiResponse snapshot();

    ViewSession& session_;
    FrameHub& frames_;
};

}  // namespace lirra::tool::view

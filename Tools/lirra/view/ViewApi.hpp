// What 'lirra view' answers, apart from how it gets there: the routes, the
// guards (Host, Origin, token) and the handlers of the requests that read
// or change the session. No networking here; ViewServer carries requests in
// and answers out.
//
// Threads: handle() runs on the server's worker threads, never on its I/O
// thread, because it may wait (a library call under the session lock, a
// snapshot waiting for a frame and encoding it); answerAtOnce() on the I/O
// thread.
#pragma once

#include "LirraBridge.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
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

    // The camera was lost: "camera lost: ..." from then on (any thread; the
    // library's boot-log callback marks it). Its own lock, taken alone or
    // inside 'mutex', never around a library call.
    void markLost(const std::string& text) {
        std::lock_guard<std::mutex> lock(lostMutex_);
        if (lost_.empty()) lost_ = text;
    }
    std::string lost() const {
        std::lock_guard<std::mutex> lock(lostMutex_);
        return lost_;
    }

private:
    mutable std::mutex lostMutex_;
    std::string lost_;  // guarded by lostMutex_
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
    std::string allow;       // WrongMethod: the methods the path takes ("GET, HEAD")
};

// HEAD is taken wherever GET is (the socket aside) and answered as GET
// without the body.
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
    // snapshotWait: how long a snapshot waits for the camera's next frame.
    ViewApi(ViewSession& session, FrameHub& frames,
            std::chrono::milliseconds snapshotWait = std::chrono::milliseconds(3000))
        : session_(session), frames_(frames), snapshotWait_(snapshotWait) {}

    // Routes that need the token have been checked already.
    ApiResponse handle(Route route, const std::string& body);
    // The answer of a request that needs no worker to know it: a change or a
    // snapshot after the camera was lost (409 with the loss's text). Never
    // waits.
    std::optional<ApiResponse> answerAtOnce(Route route) const;

    // {panel, values, orientation, camera, open}: sent on the page's
    // connection when it opens, and by GET /api/state.
    nlohmann::json state();

private:
    ApiResponse controls(const std::string& body);
    ApiResponse region(const std::string& body);
    ApiResponse snapshot();

    ViewSession& session_;
    FrameHub& frames_;
    const std::chrono::milliseconds snapshotWait_;
};

}  // namespace lirra::tool::view

// The local web server of 'lirra view': the page, the live picture
// (MJPEG), the event stream (SSE) and the requests that change the camera.
//
// Guards: every request must name the address the server listens on in its
// Host header (so another site cannot reach it through a name that resolves
// to this machine), and a request that carries an Origin must come from
// that same address. Everything but the page's own static files needs the
// run's token (query "token" or header "X-Lirra-Token"), which only the
// printed address carries.
//
// Threads: the server's own pool runs the handlers; each viewer's picture
// and event stream keep one pool thread while they are open. Handlers reach
// the session only through ViewSession, whose lock they hold for the length
// of one library call.
#pragma once

#include "LirraBridge.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace lirra::tool::view {

class EventLog;
class FrameHub;

// The open session as the HTTP handlers see it.
struct ViewSession {
    std::mutex mutex;                      // guards the members below; held across one library call
    LirraDeviceHandle* handle = nullptr;   // null before the open and after the close
    lirra_controls controls{};             // the record last given to lirra_set_controls
    int orientation = 0;                   // lirra_open_options code
    std::string cameraId;
    std::atomic<bool> stopRequested{false};
};

class ViewServer {
public:
    ViewServer(ViewSession& session, FrameHub& frames, EventLog& events, std::string token);
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // Binds (port 0: any free port); false with the reason in 'why'.
    bool bind(const std::string& address, int port, std::string& why);
    int port() const { return port_; }
    void start();  // serves on its own thread
    void stop();   // stops serving and joins; the event log and the frame hub must be closed first

private:
    void routes();

    ViewSession& session_;
    FrameHub& frames_;
    EventLog& events_;
    const std::string token_;
    std::unique_ptr<httplib::Server> server_;
    std::string address_;
    int port_ = 0;
    std::thread thread_;
};

// 32 hex digits from the system's random source.
std::string newToken();

}  // namespace lirra::tool::view

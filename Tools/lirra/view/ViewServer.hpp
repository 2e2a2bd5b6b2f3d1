// The local web server of 'lirra view' (Boost.Beast on Asio): the page, the
// requests that read or change the session, and the page's one connection
// (a WebSocket at /socket) that carries the picture as binary JPEG messages
// and the events (boot log, state, telemetry) as text messages.
//
// Why Beast: it is header-only in Debian's libboost-dev, event-driven (one
// thread serves every socket, so idle, slow or many viewers cost memory,
// not threads), and it bounds what a request may be (header size, body
// limit, header read before the body) and how long a socket may sit idle.
//
// Guards, before any body is read: the Host header must name the address
// the server listens on (another site cannot come in through a name that
// resolves here), a request with an Origin must come from the page itself,
// and everything but the page's own static files needs the run's token
// (query "token" or header "X-Lirra-Token"). Connections that have not
// shown the token cannot crowd out those that have (ConnectionBudget).
//
// Threads: one I/O thread owns the acceptor and every connection; requests
// that may wait run on worker threads and hand their answer back to the I/O
// thread: library calls under the session lock on two, snapshots (a wait
// for the next frame, then a PNG encode) on threads of their own, so a
// control change never queues behind a snapshot. Beyond maxSnapshots at
// once a snapshot is refused with 503 at once. New
// JPEGs and events reach the I/O thread as posted wake-ups from the
// encoder thread and from EventLog::publish.
#pragma once

#include "ViewApi.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace lirra::tool::view {

class EventLog;
class FrameHub;

struct ServerLimits {
    std::size_t maxBody = 4096;  // a control record or region is a few hundred bytes
    std::uint32_t maxHeaderBytes = 8192;
    std::size_t maxHeaderFields = 64;
    // Connections that showed the token (ConnectionBudget.hpp); beyond: 503.
    std::size_t maxConnections = 512;
    // Connections that have not: beyond, the oldest is closed for a new one.
    std::size_t maxUnproven = 64;
    // From a request's first byte to its last (header and body), and the
    // wait for the next request on a kept-alive connection.
    std::chrono::milliseconds requestTimeout{10000};
    // A page's connection that gives no sign of life this long is closed
    // (it is pinged after half of it); also bounds a write that does not
    // move on.
    std::chrono::milliseconds socketTimeout{20000};
    // Snapshots taken at once (each its own thread); more are refused with
    // 503. Each waits this long for the camera's next frame.
    std::size_t maxSnapshots = 2;
    std::chrono::milliseconds snapshotWait{3000};
};

class ViewServer {
public:
    ViewServer(ViewSession& session, FrameHub& frames, EventLog& events, std::string token, ServerLimits limits = {});
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // Binds and listens, the port for this server alone (port 0: any free
    // port); false with the reason in 'why'.
    bool bind(const std::string& address, int port, std::string& why);
    int port() const;
    void start();  // serves on its own I/O thread
    // New limits for the connections that showed the token and those that
    // have not (any thread; the I/O thread takes them shortly).
    void setConnectionLimits(std::size_t proven, std::size_t unproven);
    // Lets open pages receive what is still queued for them for up to
    // 'grace', then closes every connection and joins the threads. Close
    // the event log and the frame hub first so nothing new arrives and no
    // snapshot waits.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(200));

    // Open connections (HTTP and page sockets), for tests.
    std::size_t connections() const;
    // Of them, those that showed the token and those that have not (their
    // budget's count), for tests.
    std::size_t provenConnections() const;
    std::size_t unprovenConnections() const;

    struct Impl;  // ViewServerImpl.hpp: the I/O thread's state, seen by the connections

private:
    std::unique_ptr<Impl> impl_;
};

// 32 hex digits from the system's random source.
std::string newToken();

}  // namespace lirra::tool::view

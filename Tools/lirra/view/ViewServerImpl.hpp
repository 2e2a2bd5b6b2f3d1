// Inside ViewServer: the I/O thread's state and its two kinds of
// connection (an HTTP exchange, a page's socket). Only ViewServer.cpp,
// HttpConnection.cpp and PageSocket.cpp see Beast.
#pragma once

#include "ConnectionBudget.hpp"
#include "EventLog.hpp"
#include "FrameHub.hpp"
#include "ViewServer.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace lirra::tool::view {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Anything the server must be able to close when it stops.
class Connection {
public:
    virtual ~Connection() = default;
    virtual void close() = 0;           // at once, whatever is pending
    virtual void finish() { close(); }  // when the server stops
};

class PageSocket;

// Wake-ups from other threads (encoder, event publishers) reach the I/O
// thread through this, which outlives the server inside the listeners it is
// captured by: once 'ioc' is null they are dropped.
struct Poster {
    std::mutex mutex;
    asio::io_context* ioc = nullptr;  // guarded
    template <class F>
    void post(F&& f) {
        std::lock_guard<std::mutex> lock(mutex);
        if (ioc != nullptr) asio::post(*ioc, std::forward<F>(f));
    }
};

struct ViewServer::Impl {
    Impl(ViewSession& session, FrameHub& frames, EventLog& events, std::string token, ServerLimits limits);
    ~Impl();

    // Any thread.
    ViewSession& session;
    FrameHub& frames;
    EventLog& events;
    const std::string token;
    const ServerLimits limits;
    ViewApi api;
    std::string address;
    int port = 0;
    std::atomic<std::size_t> openCount{0};
    std::atomic<std::size_t> provenCount{0};
    std::atomic<std::size_t> unprovenCount{0};

    // I/O thread only (after start). Declared before the io_context: the
    // connections its queued handlers still hold unregister here while it
    // is destroyed.
    std::unordered_map<Connection*, std::weak_ptr<Connection>> open;
    std::unordered_map<PageSocket*, std::weak_ptr<PageSocket>> sockets;
    ConnectionBudget budget{limits.maxConnections, limits.maxUnproven};
    // Held open so that, out of descriptors with no unproven connection to
    // close, one waiting client can still be told 503 on it: closed for the
    // next accept (spareReleased), whose connection ('refusal') answers
    // every request 503; opened again when it goes.
    int spareDescriptor = -1;
    bool spareReleased = false;
    Connection* refusal = nullptr;
    bool stopping = false;
    bool destroying = false;  // the io_context drops its queue: no more reactions
    std::atomic<bool> framePosted{false};
    std::atomic<bool> eventsPosted{false};

    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer acceptRetry{ioc};
    asio::steady_timer graceTimer{ioc};
    asio::thread_pool workers{2};
    asio::thread_pool snapshotWorkers;
    std::size_t snapshotsRunning = 0;  // I/O thread
    std::shared_ptr<Poster> poster = std::make_shared<Poster>();
    std::thread ioThread;

    void accept();
    // accept() failed: out of descriptors, or something passing.
    void acceptFailed(const beast::error_code& ec);
    static int openSpare();
    void add(const std::shared_ptr<Connection>& c);
    void remove(Connection* c);
    // A request on c showed the token; false when the connections that did
    // are at their limit.
    bool prove(Connection* c);
    void handOver(Connection* from, Connection* to);
    void closeConnection(ConnectionBudget::Id c);
    void countBudget();
    void addSocket(const std::shared_ptr<PageSocket>& s);
    void removeSocket(PageSocket* s);
    // A page reported the size it shows the picture at, or left.
    void displayChanged();
    void framePublished();
    void eventsPublished();
    void beginStop(std::chrono::milliseconds grace);
    void closeAll();
};

// One HTTP connection: requests one after another (keep-alive), each header
// read and checked before its body; upgraded to a PageSocket on /socket.
class HttpConnection : public Connection, public std::enable_shared_from_this<HttpConnection> {
public:
    // refuseAll: the request, whatever it is, is answered 503 (a client on
    // the spare descriptor).
    HttpConnection(ViewServer::Impl& server, tcp::socket socket, bool refuseAll = false);
    ~HttpConnection() override;
    void start();
    void close() override;

private:
    void readHeader();
    void onHeader(beast::error_code ec);
    void onBody(beast::error_code ec);
    void dispatch(Route route, bool onWorker);
    void reply(ApiResponse response, bool keepAlive);
    void fail(int status, const std::string& why);
    // The connections that showed the token are at their limit: 503 (for
    // the page a page that tries again by itself), then close.
    void refuseBusy(Route route);
    void drain();
    // The request's framing as the HTTP standard wants it checked: a
    // transfer coding other than chunked is not understood (501).
    bool transferCodingUnderstood() const;

    ViewServer::Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    bool keepAlive_ = false;
    bool head_ = false;  // the request was HEAD: the answer goes without its body
    const bool refuseAll_;
    std::array<char, 4096> scratch_{};
    std::size_t drained_ = 0;
};

// A page's one connection: JPEG frames (binary) and event batches (text,
// a JSON array of {id, type, data}) go out; the page's display size and its
// acknowledgement of each picture ({"received": 1}, which times the
// picture's delivery) come in. Only the newest frame waits to be sent: a
// slow page skips frames and holds up nobody.
class PageSocket : public Connection, public std::enable_shared_from_this<PageSocket> {
public:
    PageSocket(ViewServer::Impl& server, beast::tcp_stream stream, long long since);
    ~PageSocket() override;
    void start(const http::request<http::string_body>& request);
    void close() override;
    // Sends what is still due, then closes.
    void finish() override;
    void offerFrame(std::shared_ptr<const JpegFrame> frame);
    void pump();

    bool reported = false;  // a display size came in
    int displayWidth = 0;
    int displayHeight = 0;

private:
    void read();
    void onWrite(beast::error_code ec);

    ViewServer::Impl& server_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer in_;
    std::shared_ptr<void> viewer_;  // counts as a viewer of the frame hub
    long long lastEvent_ = 0;
    long long lastFrame_ = 0;
    std::shared_ptr<const JpegFrame> pending_;  // newest frame not yet sent
    std::shared_ptr<const JpegFrame> sending_;  // kept alive while written
    // When the pictures written and not yet acknowledged were handed over,
    // oldest first (a page that never acknowledges keeps only a few).
    std::deque<std::chrono::steady_clock::time_point> unacknowledged_;
    std::string text_;
    bool accepted_ = false;
    bool writing_ = false;
    bool finishing_ = false;
    bool closed_ = false;
};

}  // namespace lirra::tool::view

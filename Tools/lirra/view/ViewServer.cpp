#include "ViewServerImpl.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <random>
#include <vector>

namespace lirra::tool::view {

ViewServer::Impl::Impl(ViewSession& session_, FrameHub& frames_, EventLog& events_, std::string token_,
                       ServerLimits limits_)
    : session(session_),
      frames(frames_),
      events(events_),
      token(std::move(token_)),
      limits(limits_),
      api(session_, frames_, limits_.snapshotWait),
      snapshotWorkers(std::max<std::size_t>(1, limits_.maxSnapshots)) {
    poster->ioc = &ioc;
    // Wake-ups only: a flag keeps at most one of each kind queued, and the
    // I/O thread then takes whatever is newest.
    std::weak_ptr<Poster> weak = poster;
    frames.setListener([weak, this] {
        if (auto p = weak.lock())
            if (!framePosted.exchange(true)) p->post([this] { framePublished(); });
    });
    events.setListener([weak, this] {
        if (auto p = weak.lock())
            if (!eventsPosted.exchange(true)) p->post([this] { eventsPublished(); });
    });
}

ViewServer::Impl::~Impl() {
    {
        std::lock_guard<std::mutex> lock(poster->mutex);
        poster->ioc = nullptr;
    }
    destroying = true;
}

void ViewServer::Impl::accept() {
    acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
        if (stopping || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly rather
            // than spin.
            acceptRetry.expires_after(std::chrono::milliseconds(100));
            acceptRetry.async_wait([this](beast::error_code e) {
                if (!e && !stopping) accept();
            });
            return;
        }
        const std::size_t count = openCount.load();
        if (count >= limits.maxConnections + 64) {
            // Far beyond the limit: not even a 503.
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            auto c = std::make_shared<HttpConnection>(*this, std::move(socket));
            add(c);
            if (count >= limits.maxConnections)
                c->refuseBusy();
            else
                c->start();
        }
        accept();
    });
}

void ViewServer::Impl::add(const std::shared_ptr<Connection>& c) {
    open.emplace(c.get(), c);
    openCount.store(open.size());
}

void ViewServer::Impl::remove(Connection* c) {
    open.erase(c);
    openCount.store(open.size());
}

void ViewServer::Impl::addSocket(const std::shared_ptr<PageSocket>& s) {
    sockets.emplace(s.get(), s);
    displayChanged();
}

void ViewServer::Impl::removeSocket(PageSocket* s) {
    if (sockets.erase(s) == 0 || destroying) return;
    displayChanged();
    // The last page has had everything: no need to wait out the grace.
    if (stopping && sockets.empty()) graceTimer.cancel();
}

void ViewServer::Impl::displayChanged() {
    // The largest size any page shows; full size while a page has not said.
    int width = 0, height = 0;
    bool allReported = true;
    for (const auto& entry : sockets) {
        const PageSocket* s = entry.first;
        if (!s->reported) {
            allReported = false;
            break;
        }
        width = std::max(width, s->displayWidth);
        height = std::max(height, s->displayHeight);
    }
    if (allReported)
        frames.setDisplaySize(width, height);
    else
        frames.setDisplaySize(0, 0);
}

void ViewServer::Impl::framePublished() {
    framePosted.store(false);
    auto frame = frames.latest();
    if (!frame) return;
    for (const auto& entry : sockets)
        if (auto s = entry.second.lock()) s->offerFrame(frame);
}

void ViewServer::Impl::eventsPublished() {
    eventsPosted.store(false);
    for (const auto& entry : sockets)
        if (auto s = entry.second.lock()) s->pump();
}

void ViewServer::Impl::beginStop(std::chrono::milliseconds grace) {
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    // HTTP exchanges end now; pages get their last events meanwhile.
    std::vector<std::shared_ptr<Connection>> now;
    for (const auto& entry : open)
        if (auto c = entry.second.lock()) now.push_back(std::move(c));
    for (const auto& c : now) c->finish();
    graceTimer.expires_after(grace);
    graceTimer.async_wait([this](beast::error_code) { closeAll(); });
}

void ViewServer::Impl::closeAll() {
    std::vector<std::shared_ptr<Connection>> now;
    for (const auto& entry : open)
        if (auto c = entry.second.lock()) now.push_back(std::move(c));
    for (const auto& c : now) c->close();
    // Timers inside the sockets may still be armed: the loop ends here.
    ioc.stop();
}

ViewServer::ViewServer(ViewSession& session, FrameHub& frames, EventLog& events, std::string token, ServerLimits limits)
    : impl_(std::make_unique<Impl>(session, frames, events, std::move(token), limits)) {}

ViewServer::~ViewServer() {
    stop(std::chrono::milliseconds(0));
}

bool ViewServer::bind(const std::string& address, int port, std::string& why) {
    Impl& s = *impl_;
    s.address = address;
    const std::string where =
        (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
    beast::error_code ec;
    tcp::resolver resolver(s.ioc);
    const auto endpoints =
        resolver.resolve(address, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || endpoints.empty()) {
        why = "cannot listen on " + where + ": " + (ec ? ec.message() : "no such address");
        return false;
    }
    const tcp::endpoint endpoint = endpoints.begin()->endpoint();
    // SO_REUSEADDR only lets a restarted viewer take its port back from
    // connections still closing; SO_REUSEPORT is never set, so a second
    // listener on the same port is refused and the port is this viewer's.
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(endpoint, ec);
    if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        s.acceptor.close(ignored);
        why = "cannot listen on " + where + ": " +
              (ec == asio::error::address_in_use
                   ? "the port is in use (another lirra view?); choose another with --port, or --port 0 for any "
                     "free one"
                   : ec.message());
        return false;
    }
    s.port = s.acceptor.local_endpoint(ec).port();
    return true;
}

int ViewServer::port() const {
    return impl_->port;
}

void ViewServer::start() {
    // Every connection is a descriptor: make room for the connection limit
    // within what the system allows this process.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        const rlim_t want = static_cast<rlim_t>(impl_->limits.maxConnections) * 2 + 256;
        if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < want) {
            files.rlim_cur = files.rlim_max == RLIM_INFINITY ? want : std::min(want, files.rlim_max);
            setrlimit(RLIMIT_NOFILE, &files);
        }
    }
    Impl& s = *impl_;
    asio::post(s.ioc, [&s] { s.accept(); });
    s.ioThread = std::thread([&s] { s.ioc.run(); });
}

void ViewServer::stop(std::chrono::milliseconds grace) {
    Impl& s = *impl_;
    if (s.ioThread.joinable()) {
        asio::post(s.ioc, [&s, grace] { s.beginStop(grace); });
        s.ioThread.join();
    }
    // Requests still running on a worker finish; their answers are dropped
    // with the loop's queue.
    s.workers.join();
    s.snapshotWorkers.join();
}

std::size_t ViewServer::connections() const {
    return impl_->openCount.load();
}

std::string newToken() {
    std::random_device source;  // the system's random source
    std::string token;
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) token += digits[source() & 15u];
    return token;
}

}  // namespace lirra::tool::view

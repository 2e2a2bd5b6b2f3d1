#include "ViewServerImpl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    if (spareDescriptor >= 0) ::close(spareDescriptor);
    {
        std::lock_guard<std::mutex> lock(poster->mutex);
        poster->ioc = nullptr;
    }
    destroying = true;
}

void ViewServer::Impl::accept() {
    acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
        if (stopping || ec == asio::error::operation_aborted) return;
        if (ec) return acceptFailed(ec);
        beast::error_code ignored;
        // Pictures go out whole at once: a picture's last segment must not
        // wait for the page's delayed acknowledgement of the one before
        // (Nagle's algorithm).
        socket.set_option(tcp::no_delay(true), ignored);
        const bool onSpare = spareReleased;
        auto c = std::make_shared<HttpConnection>(*this, std::move(socket), onSpare);
        add(c);
        if (onSpare) {
            // On the spare descriptor: told 503, outside the budget.
            spareReleased = false;
            refusal = c.get();
        } else {
            // Every new connection gets in; an unproven one beyond the
            // budget pushes out the oldest unproven.
            closeConnection(budget.admit(c.get()));
            countBudget();
        }
        c->start();
        accept();
    });
}

void ViewServer::Impl::acceptFailed(const beast::error_code& ec) {
    const bool outOfDescriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
    if (outOfDescriptors) {
        // Room from the oldest unproven connection, or from the spare
        // descriptor for a client that is then told 503: either way one
        // waiting client is dealt with, so accepting again at once does not
        // spin.
        if (const ConnectionBudget::Id oldest = budget.evictOldest()) {
            closeConnection(oldest);
            countBudget();
            return accept();
        }
        if (spareDescriptor >= 0) {
            ::close(spareDescriptor);
            spareDescriptor = -1;
            spareReleased = true;
            return accept();
        }
    }
    // Nothing to make room with (the spare is out with a client being told
    // 503, or its descriptor was taken meanwhile), or another failure: try
    // again shortly.
    acceptRetry.expires_after(std::chrono::milliseconds(100));
    acceptRetry.async_wait([this](beast::error_code e) {
        if (e || stopping) return;
        if (spareDescriptor < 0 && refusal == nullptr && !spareReleased) spareDescriptor = openSpare();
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
    budget.release(c);
    countBudget();
    if (c == refusal) {
        // Its descriptor is free again: the spare takes it back.
        refusal = nullptr;
        if (!destroying) spareDescriptor = openSpare();
    }
}

int ViewServer::Impl::openSpare() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool ViewServer::Impl::prove(Connection* c) {
    const bool ok = budget.prove(c);
    countBudget();
    return ok;
}

void ViewServer::Impl::handOver(Connection* from, Connection* to) {
    budget.handOver(from, to);
}

void ViewServer::Impl::closeConnection(ConnectionBudget::Id c) {
    if (c == nullptr) return;
    const auto at = open.find(static_cast<Connection*>(const_cast<void*>(c)));
    if (at == open.end()) return;
    if (auto connection = at->second.lock()) connection->close();
}

void ViewServer::Impl::countBudget() {
    provenCount.store(budget.proven());
    unprovenCount.store(budget.unproven());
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
    Impl& s = *impl_;
    s.spareDescriptor = Impl::openSpare();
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

void ViewServer::setConnectionLimits(std::size_t proven, std::size_t unproven) {
    Impl& s = *impl_;
    asio::post(s.ioc, [&s, proven, unproven] { s.budget.setLimits(proven, unproven); });
}

std::size_t ViewServer::connections() const {
    return impl_->openCount.load();
}

std::size_t ViewServer::provenConnections() const {
    return impl_->provenCount.load();
}

std::size_t ViewServer::unprovenConnections() const {
    return impl_->unprovenCount.load();
}

std::string newToken() {
    std::random_device source;  // the system's random source
    std::string token;
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) token += digits[source() & 15u];
    return token;
}

}  // namespace lirra::tool::view

// An HTTP connection of the server (HttpConnection): requests read, checked
// and answered one after another. Everything here runs on the I/O thread,
// except the handlers ViewApi runs on a worker, whose answers come back
// through the Poster.
#include "ViewServerImpl.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace lirra::tool::view {
namespace {

// The page loads its script, style and icon from here and talks only to
// this server (its WebSocket included); nothing may frame it.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string_view view(beast::string_view s) {
    return {s.data(), s.size()};
}

// Requests that may wait: a library call under the session lock, or a
// snapshot waiting for a frame and encoding it.
bool mayWait(Route route) {
    switch (route) {
    case Route::State:
    case Route::Controls:
    case Route::Region:
    case Route::Autofocus:
    case Route::Journal:
    case Route::Snapshot: return true;
    default: return false;
    }
}

long long sinceParam(std::string_view target) {
    const std::string text = queryParam(target, "since");
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    return !text.empty() && end != nullptr && *end == '\0' && v > 0 ? v : 0;
}

template <class Message>
void securityHeaders(Message& m) {
    m.set("X-Content-Type-Options", "nosniff");
    m.set("Referrer-Policy", "no-referrer");  // the token is in the page's address
    m.set("Content-Security-Policy", kContentSecurityPolicy);
    m.set(http::field::cache_control, "no-store");
}

}  // namespace

HttpConnection::HttpConnection(ViewServer::Impl& server, tcp::socket socket, bool refuseAll)
    : server_(server),
      stream_(std::move(socket)),
      buffer_(server.limits.maxHeaderBytes + server.limits.maxBody + 4096),
      refuseAll_(refuseAll) {}

HttpConnection::~HttpConnection() {
    server_.remove(this);
}

void HttpConnection::start() {
    readHeader();
}

void HttpConnection::close() {
    stream_.close();
}

void HttpConnection::readHeader() {
    head_ = false;
    parser_.emplace();
    parser_->header_limit(server_.limits.maxHeaderBytes);
    // No body limit while the header is read: the parser would refuse a
    // large Content-Length before the guards have had their say. The limit
    // is set once they pass, before any body byte is read.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // One deadline for the whole request, header and body: a client that
    // trickles a header line now and then is cut off all the same.
    // A client on the spare descriptor holds it from the next one: it gets
    // a moment only.
    stream_.expires_after(
        refuseAll_ ? std::min<std::chrono::milliseconds>(std::chrono::seconds(2), server_.limits.requestTimeout)
                   : server_.limits.requestTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void HttpConnection::onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return fail(431, "request header too large");
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream)
        return fail(400, "malformed request");
    if (ec || server_.stopping) return close();
    auto& req = parser_->get();
    head_ = req.method() == http::verb::head;
    if (refuseAll_) return refuseBusy(routeOf(view(req.method_string()), targetPath(view(req.target()))).route);
    if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) > server_.limits.maxHeaderFields)
        return fail(431, "too many header fields");
    // Guards first, and no body is read before they pass.
    if (req.count(http::field::host) != 1 || !hostAllowed(view(req[http::field::host]), server_.address, server_.port))
        return fail(403, "refused: the Host header does not name this viewer's address");
    const auto origin = req.find(http::field::origin);
    if (origin != req.end() && !originAllowed(view(origin->value()), view(req[http::field::host])))
        return fail(403, "refused: requests from another site are not accepted");
    const std::string_view target = view(req.target());
    const RouteInfo info = routeOf(view(req.method_string()), targetPath(target));
    const auto header = req.find("X-Lirra-Token");
    const std::string given = header != req.end() ? std::string(view(header->value())) : queryParam(target, "token");
    const bool tokenShown = sameText(given, server_.token);
    if (info.needsToken && !tokenShown)
        return fail(403, "refused: this request needs the token of the address lirra view printed");
    // The page itself shows the token too (its address has it): from here
    // the connection is the owner's, out of the unproven ones' reach.
    if (tokenShown && !server_.prove(this)) return refuseBusy(info.route);
    if (info.route == Route::Socket) {
        if (!websocket::is_upgrade(req)) return fail(400, "expected a WebSocket upgrade");
        auto page = std::make_shared<PageSocket>(server_, std::move(stream_), sinceParam(target));
        server_.add(page);
        server_.handOver(this, page.get());
        page->start(parser_->release());
        return;  // this connection ends here; the page's socket has the stream
    }
    if (!transferCodingUnderstood()) return fail(501, "transfer coding not implemented (only chunked is taken)");
    const auto length = parser_->content_length();
    if (length && *length > server_.limits.maxBody)
        return fail(413, "request body too large (at most " + std::to_string(server_.limits.maxBody) + " bytes)");
    parser_->body_limit(server_.limits.maxBody);
    if (parser_->is_done()) return onBody({});
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code e, std::size_t) { self->onBody(e); });
}

void HttpConnection::onBody(beast::error_code ec) {
    if (ec == http::error::body_limit)
        return fail(413, "request body too large (at most " + std::to_string(server_.limits.maxBody) + " bytes)");
    // Trailers that do not fit the buffer are header fields beyond the
    // limit, as are too many of them (they join the header's fields).
    if (ec == http::error::buffer_overflow) return fail(431, "request header fields too large (trailers included)");
    // A body the parser cannot read (a malformed chunk, a bad trailer) is
    // answered; a client that went away or ran out of time is not.
    if (ec && ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
        return fail(400, "malformed request body");
    if (ec || server_.stopping) return close();
    auto& req = parser_->get();
    if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) > server_.limits.maxHeaderFields)
        return fail(431, "too many header fields (trailers included)");
    keepAlive_ = req.keep_alive();
    const RouteInfo info = routeOf(view(req.method_string()), targetPath(view(req.target())));
    if (info.route == Route::WrongMethod) {
        ApiResponse answer = refusal(405, "method not allowed here");
        answer.headers.emplace_back("Allow", info.allow);
        return reply(std::move(answer), keepAlive_);
    }
    dispatch(info.route, mayWait(info.route));
}

bool HttpConnection::transferCodingUnderstood() const {
    // The parser reads a body as chunked only when chunked is the last
    // coding, and any other coding it would take as no body at all: the one
    // coding understood here is chunked alone.
    const auto& req = parser_->get();
    std::size_t codings = 0;
    for (const auto& field : req) {
        if (field.name() != http::field::transfer_encoding) continue;
        for (const auto& coding : http::token_list(field.value())) {
            ++codings;
            if (!beast::iequals(coding, "chunked")) return false;
        }
    }
    return codings == 0 || (codings == 1 && parser_->chunked());
}

void HttpConnection::dispatch(Route route, bool onWorker) {
    if (auto now = server_.api.answerAtOnce(route)) return reply(std::move(*now), keepAlive_);
    if (!onWorker) return reply(server_.api.handle(route, parser_->get().body()), keepAlive_);
    const bool snapshot = route == Route::Snapshot;
    if (snapshot) {
        if (server_.snapshotsRunning >= server_.limits.maxSnapshots)
            return reply(refusal(503, "a snapshot is already being taken; try again shortly"), keepAlive_);
        ++server_.snapshotsRunning;
    }
    // The worker's time is not the client's.
    stream_.expires_never();
    asio::post(snapshot ? server_.snapshotWorkers : server_.workers,
               [self = shared_from_this(), route, snapshot, body = std::move(parser_->get().body())]() mutable {
                   ApiResponse answer = self->server_.api.handle(route, body);
                   Poster& poster = *self->server_.poster;
                   // The worker keeps no reference: the connection ends on the
                   // I/O thread (or with the loop's queue), never here.
                   poster.post([self = std::move(self), snapshot, answer = std::move(answer)]() mutable {
                       if (snapshot) --self->server_.snapshotsRunning;
                       self->reply(std::move(answer), self->keepAlive_);
                   });
               });
}

void HttpConnection::reply(ApiResponse answer, bool keepAlive) {
    if (server_.stopping) return close();
    response_.emplace(static_cast<http::status>(answer.status), 11);
    securityHeaders(*response_);
    if (!answer.contentType.empty()) response_->set(http::field::content_type, answer.contentType);
    for (const auto& [name, value] : answer.headers) response_->set(name, value);
    response_->body() = std::move(answer.body);
    response_->keep_alive(keepAlive);
    response_->prepare_payload();
    // HEAD: the header GET would get, Content-Length included, and no body.
    if (head_) response_->body().clear();
    stream_.expires_after(server_.limits.socketTimeout);
    http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        if (!self->response_->keep_alive()) return self->drain();
        self->response_.reset();
        self->readHeader();
    });
}

void HttpConnection::fail(int status, const std::string& why) {
    keepAlive_ = false;
    reply(refusal(status, why), false);
}

void HttpConnection::refuseBusy(Route route) {
    keepAlive_ = false;
    ApiResponse answer = refusal(503, "too many connections to this viewer; try again shortly");
    if (route == Route::Page) {
        // A tab opened now: a page that says so and loads again by itself.
        answer.contentType = "text/html; charset=utf-8";
        answer.body =
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
            "content=\"2\"><title>lirra view</title></head><body><p>The viewer has too many connections just now; "
            "this page tries again every 2 seconds.</p></body></html>";
    }
    answer.headers.emplace_back("Retry-After", "2");
    reply(std::move(answer), false);
}

void HttpConnection::drain() {
    // After a last answer: stop sending, then read and drop what the client
    // still sends for a moment (at most 1 MB, into a 4 KB scratch buffer),
    // so that it reads the answer instead of a reset.
    if (drained_ == 0) {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(
            std::min<std::chrono::milliseconds>(std::chrono::seconds(1), server_.limits.requestTimeout));
        drained_ = 1;
    }
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->drained_ += n;
        if (ec || self->drained_ > (1u << 20) || self->server_.stopping) return self->close();
        self->drain();
    });
}

}  // namespace lirra::tool::view

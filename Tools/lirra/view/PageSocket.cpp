// A page's one connection (PageSocket): pictures and events out, the
// page's display size and acknowledgements in. Everything here runs on the server's I/O thread.
#include "ViewServerImpl.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace lirra::tool::view {

// `since` becomes the starting point for events: the first pump() asks the event log for what
// follows that id.
PageSocket::PageSocket(ViewServer::Impl& server, beast::tcp_stream stream, long long since)
    : server_(server), ws_(std::move(stream)), lastEvent_(since) {}

// Every pending handler holds a shared_ptr to the socket, so this runs only once none is left. A
// socket that never got accepted was never passed to addSocket(), yet is removed here too.
PageSocket::~PageSocket() {
    server_.remove(this);
    server_.removeSocket(this);
}

void PageSocket::start(const http::request<http::string_body>& request) {
    // The socket's own timeouts from here: a page that answers no ping for
    // socketTimeout is gone (so is one that stopped reading: its pong never
    // comes).
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = server_.limits.requestTimeout;
    timeouts.idle_timeout = server_.limits.socketTimeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
    }));
    // A longer message fails the read, and the error path in read() then closes the connection.
    ws_.read_message_max(4096);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
        if (ec || self->server_.stopping) return self->close();
        // Set before addSocket(), since offerFrame() and pump() return at once without it. From
        // here one read and one write may be outstanding side by side.
        self->accepted_ = true;
        self->viewer_ = self->server_.frames.watch();
        self->server_.addSocket(self);
        self->read();
        self->pump();
    });
}

// May run more than once: closing the TCP layer ends outstanding operations with an error, and
// their handlers call close() again.
void PageSocket::close() {
    closed_ = true;
    viewer_.reset();
    beast::get_lowest_layer(ws_).close();
}

// Before the handshake there is no websocket to close in order, so the connection is just dropped.
// Afterwards the waiting picture is discarded, but pump() still sends the remaining events before
// the close frame.
void PageSocket::finish() {
    if (!accepted_) return close();
    finishing_ = true;
    pending_.reset();
    pump();
}

// Holds one waiting picture: if 6 and then 7 arrive while 5 is being written, 7 replaces 6 and 6
// is never sent.
void PageSocket::offerFrame(std::shared_ptr<const JpegFrame> frame) {
    if (!accepted_ || closed_ || finishing_ || frame->sequence <= lastFrame_) return;
    pending_ = std::move(frame);
    pump();
}

// Sole starter of writes. A websocket stream allows one write at a time, so writing_ turns further
// calls away until onWrite() clears it and pumps again.
void PageSocket::pump() {
    if (!accepted_ || closed_ || writing_) return;
    // Events first (they are small and a page must not lose one), then the
    // newest frame.
    const std::vector<Event> batch = server_.events.since(lastEvent_, 512);
    if (!batch.empty()) {
        text_ = "[";
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const Event& e = batch[i];
            if (i > 0) text_ += ',';
            // The type goes in unescaped and the data must already be JSON text.
            text_ += "{\"id\":" + std::to_string(e.id) + ",\"type\":\"" + e.type + "\",\"data\":" + e.data + "}";
        }
        text_ += ']';
        lastEvent_ = batch.back().id;
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(text_),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
        return;
    }
    if (pending_) {
        // sending_ keeps the bytes alive until the write completes, while pending_ is free for a
        // newer picture.
        sending_ = std::move(pending_);
        lastFrame_ = sending_->sequence;
        writing_ = true;
        ws_.binary(true);
        ws_.async_write(asio::buffer(sending_->bytes),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
        return;
    }
    if (finishing_) {
        // Set first so that no write can start behind the close frame.
        closed_ = true;
        ws_.async_close(websocket::close_code::going_away,
                        [self = shared_from_this()](beast::error_code) { self->close(); });
    }
}

void PageSocket::onWrite(beast::error_code ec) {
    writing_ = false;
    if (sending_ && !ec) {
        constexpr std::size_t kKept = 8;
        // Arrival times queue in sending order, matching the page's acknowledgements. A page that
        // sends none keeps eight entries: the ninth pushes out the first.
        unacknowledged_.push_back(sending_->arrived);
        if (unacknowledged_.size() > kKept) unacknowledged_.pop_front();
    }
    sending_.reset();
    if (ec) return close();
    pump();
}

void PageSocket::read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        if (self->ws_.got_text()) {
            // {"display": {"width": W, "height": H}}: the picture's size on
            // the page, in device pixels.
            const auto j = nlohmann::json::parse(beast::buffers_to_string(self->in_.data()), nullptr, false);
            // {"received": 1}: the page has the oldest picture not yet
            // acknowledged, whole.
            if (j.is_object() && j.contains("received") && !self->unacknowledged_.empty()) {
                self->server_.frames.delivered(self->unacknowledged_.front());
                self->unacknowledged_.pop_front();
            }
            const auto d = j.is_object() ? j.find("display") : j.end();
            if (d != j.end() && d->is_object() && d->value("width", nlohmann::json()).is_number() &&
                d->value("height", nlohmann::json()).is_number()) {
                // Clamped before the cast, as an int cannot hold every double: 70000 becomes
                // 65535, 1279.6 becomes 1279.
                const auto clampSize = [](double v) {
                    return static_cast<int>(std::clamp(std::isfinite(v) ? v : 0.0, 0.0, 65535.0));
                };
                self->displayWidth = clampSize((*d)["width"].get<double>());
                self->displayHeight = clampSize((*d)["height"].get<double>());
                self->reported = true;
                self->server_.displayChanged();
            }
        }
        // async_read appends to the buffer, so leftovers would run into the next message.
        self->in_.consume(self->in_.size());
        self->read();
    });
}

}  // namespace lirra::tool::view

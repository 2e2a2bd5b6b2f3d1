// lirra view's server in process: the server on a loopback port with its
// session, frame hub and event log, and the clients the tests talk to it
// with (plain TCP sockets, WebSocket pages). Shared by the server's test
// files; every wait is bounded.
#pragma once

#include "EventLog.hpp"
#include "FrameHub.hpp"
#include "ViewServer.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lirra::test::viewserver {

namespace view = lirra::tool::view;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// The time bounds below are checked only without sanitizers, whose
// instrumentation slows the code many times over; the figures are printed
// either way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kTimeBoundsChecked = false;
#else
constexpr bool kTimeBoundsChecked = true;
#endif
using namespace std::chrono_literals;

inline const std::string kToken = "0123456789abcdef0123456789abcdef";

inline double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

inline long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// A plain TCP socket to the server.
class RawSocket {
public:
    explicit RawSocket(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;
    bool ok() const { return ok_; }
    bool send(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads until the peer closes or 'timeout' passes; whatever came.
    std::string readAll(std::chrono::milliseconds timeout) {
        std::string out;
        const auto end = Clock::now() + timeout;
        char buffer[65536];
        while (Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            const int left =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
            // One whole answer is enough.
            const auto head = out.find("\r\n\r\n");
            const auto cl = out.find("Content-Length: ");
            if (head != std::string::npos && cl != std::string::npos && cl < head &&
                out.size() >= head + 4 + std::stoul(out.substr(cl + 16)))
                break;
        }
        return out;
    }
    // Reads until the peer closes (or 'timeout' passes), whatever its
    // answers say of their length.
    std::string readToEnd(std::chrono::milliseconds timeout) {
        std::string out;
        const auto end = Clock::now() + timeout;
        char buffer[65536];
        while (!closed_ && Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                closed_ = true;
            else
                out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Whether the peer has closed, without waiting; what it sent is dropped.
    bool peerClosed() {
        char buffer[65536];
        while (!closed_) {
            const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
            break;
        }
        return closed_;
    }
    bool closedByPeer(std::chrono::milliseconds timeout) {
        readAll(timeout);
        return closed_;
    }
    int fd() const { return fd_; }

private:
    int fd_;
    bool ok_ = false;
    bool closed_ = false;
};

inline int statusOf(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

// What follows the answer's header.
inline std::string bodyOf(const std::string& answer) {
    const auto head = answer.find("\r\n\r\n");
    return head == std::string::npos ? std::string() : answer.substr(head + 4);
}

// A WebSocket client on the test's own io_context: counts frames, keeps
// events.
struct PageClient {
    explicit PageClient(asio::io_context& ioc) : ioc(ioc), ws(ioc) {}
    // A read still pending refers to this object: the socket is closed and
    // the cancelled read is run to its end before the members go.
    ~PageClient() {
        if (!reading) return;
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        for (int i = 0; i < 500 && !ended; ++i) {
            if (ioc.stopped()) ioc.restart();
            ioc.run_one_for(std::chrono::milliseconds(10));
        }
    }
    PageClient(const PageClient&) = delete;
    PageClient& operator=(const PageClient&) = delete;
    bool open(int port, const std::string& target) {
        beast::error_code ec;
        beast::get_lowest_layer(ws).connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
        if (ec) return false;
        ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
        return !ec;
    }
    void readForever() {
        reading = true;
        ws.async_read(in, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                ended = true;
                return;
            }
            if (ws.got_text()) {
                for (const auto& e : nlohmann::json::parse(beast::buffers_to_string(in.data()))) events.push_back(e);
            } else {
                ++frames;
                lastFrameAt = Clock::now();
                if (acknowledge) {
                    // As the page does: the picture is here, whole.
                    beast::error_code ignored;
                    ws.text(true);
                    ws.write(asio::buffer(std::string(R"({"received":1})")), ignored);
                    if (!ignored) ++acknowledged;
                }
            }
            in.consume(in.size());
            readForever();
        });
    }
    asio::io_context& ioc;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer in;
    int frames = 0;
    bool acknowledge = false;  // answers each picture as the page does
    int acknowledged = 0;
    bool reading = false;
    bool ended = false;
    Clock::time_point lastFrameAt{};
    std::vector<nlohmann::json> events;
};

class ViewServerTest : public ::testing::Test {
protected:
    void start(view::ServerLimits limits = {}) {
        server = std::make_unique<view::ViewServer>(session, frames, events, kToken, limits);
        frames.start();
        std::string why;
        ASSERT_TRUE(server->bind("127.0.0.1", 0, why)) << why;
        port = server->port();
        server->start();
    }
    // A fresh server (on a new port) for the same session, hub and log.
    void restart(view::ServerLimits limits = {}) {
        server.reset();
        server = std::make_unique<view::ViewServer>(session, frames, events, kToken, limits);
        std::string why;
        ASSERT_TRUE(server->bind("127.0.0.1", 0, why)) << why;
        port = server->port();
        server->start();
    }
    void TearDown() override {
        stopFeeding();
        events.close();
        frames.shutdown();
        if (server) server->stop();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string socketTarget(long long since = 0) const {
        return "/socket?token=" + kToken + "&since=" + std::to_string(since);
    }
    // One request on a fresh connection; the whole answer.
    std::string request(const std::string& head, const std::string& body = "") {
        RawSocket s(port);
        if (!s.ok() || !s.send(head + body)) return {};
        return s.readAll(10s);
    }
    std::string get(const std::string& path, const std::string& extra = "") {
        return request("GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n" + extra + "\r\n");
    }
    // A POST with the token and a JSON body.
    std::string post(const std::string& path, const std::string& body) {
        return request("POST " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nX-Lirra-Token: " + kToken +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n",
                       body);
    }
    // Frames from a camera of this size at about 30 a second.
    void feed(int width, int height) {
        feeding = true;
        feeder = std::thread([this, width, height] {
            std::vector<std::uint8_t> data(static_cast<std::size_t>(width) * height * 3 / 2);
            for (int n = 0; feeding; ++n) {
                std::fill(data.begin(), data.end(), static_cast<std::uint8_t>(n * 7));
                frames.onFrame(data.data(), width, data.data() + static_cast<std::size_t>(width) * height, width, width,
                               height);
                std::this_thread::sleep_for(33ms);
            }
        });
    }
    void stopFeeding() {
        feeding = false;
        if (feeder.joinable()) feeder.join();
    }

    view::ViewSession session;
    view::FrameHub frames;
    view::EventLog events;
    std::unique_ptr<view::ViewServer> server;
    int port = 0;
    std::atomic<bool> feeding{false};
    std::thread feeder;
};

}  // namespace lirra::test::viewserver

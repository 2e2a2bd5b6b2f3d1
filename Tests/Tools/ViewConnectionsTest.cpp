// lirra view's connections, in process: another local client holding
// hundreds of connections without the token never locks the owner out, the
// owner's own connections have the limit (503 beyond it), a process out of
// descriptors still answers, and pictures go out without waiting for
// acknowledgements (no Nagle), their delivery timed to the page's own.
#include "ViewServerFixture.hpp"

#include <netinet/tcp.h>
#include <sys/resource.h>

#include <fcntl.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

namespace {

using namespace lirra::test::viewserver;

// Another local client on its own thread: it holds 'count' connections to
// the viewer, each opened with 'opening' sent on it, and on every round
// opens again those the server closed. Rounds run when the test asks, so
// that the owner's requests come between them, not inside a burst.
class Crowd {
public:
    Crowd(int port, std::string opening, std::size_t count)
        : port_(port), opening_(std::move(opening)), count_(count), thread_([this] { run(); }) {}
    ~Crowd() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Runs one round; returns how many connections it had to open again.
    std::size_t round() {
        std::unique_lock<std::mutex> lock(mutex_);
        const long long want = ++asked_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return done_ >= want; });
        return reopened_;
    }

private:
    void run() {
        std::vector<std::unique_ptr<RawSocket>> sockets;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || asked_ > done_; });
            if (stop_) return;
            lock.unlock();
            std::size_t reopened = 0;
            for (auto& s : sockets)
                if (s->peerClosed()) {
                    s = std::make_unique<RawSocket>(port_);
                    if (!opening_.empty()) s->send(opening_);
                    ++reopened;
                }
            while (sockets.size() < count_) {
                sockets.push_back(std::make_unique<RawSocket>(port_));
                if (!opening_.empty()) sockets.back()->send(opening_);
            }
            lock.lock();
            reopened_ = reopened;
            ++done_;
            changed_.notify_all();
        }
    }

    const int port_;
    const std::string opening_;
    const std::size_t count_;
    std::mutex mutex_;
    std::condition_variable changed_;
    long long asked_ = 0;       // guarded
    long long done_ = 0;        // guarded
    std::size_t reopened_ = 0;  // guarded
    bool stop_ = false;         // guarded
    std::thread thread_;
};

// 600 connections without the token, of every kind a hostile local client
// could hold, never keep the owner's page, script, API and socket from
// answering; the unproven ones never exceed their budget, and the owner's
// tab that was open all along keeps receiving.
TEST_F(ViewServerTest, ManyConnectionsWithoutTheTokenNeverLockTheOwnerOut) {
    view::ServerLimits limits;
    start(limits);
    const std::string hostLine = "Host: " + host() + "\r\n";
    const struct {
        const char* what;
        std::string opening;
    } kinds[] = {
        {"connections that never send a byte", ""},
        {"connections in the middle of a header", "GET / HTTP/1.1\r\n" + hostLine},
        {"connections that fetched the page without the token and never read it",
         "GET / HTTP/1.1\r\n" + hostLine + "\r\n"},
        {"connections with a wrong token",
         "GET /api/state?token=" + std::string(32, '0') + " HTTP/1.1\r\n" + hostLine + "\r\n"},
    };
    asio::io_context ioc;
    PageClient openTab(ioc);
    ASSERT_TRUE(openTab.open(port, socketTarget()));
    openTab.readForever();
    const auto eventsReach = [&](PageClient& page, const std::string& line) {
        events.publish("boot", nlohmann::json{{"line", line}}.dump());
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            ioc.run_for(20ms);
            for (const auto& e : page.events)
                if (e["data"].value("line", "") == line) return true;
        }
        return false;
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        Crowd crowd(port, kind.opening, 600);
        crowd.round();
        std::size_t pushedOut = 0;
        const struct {
            const char* what;
            std::function<std::string()> request;
            int status;
        } owner[] = {
            {"the page", [&] { return get("/?token=" + kToken); }, 200},
            {"the script", [&] { return get("/app.js"); }, 200},
            {"the state", [&] { return get("/api/state?token=" + kToken); }, 200},
            {"a control change", [&] { return post("/api/controls", R"({"brightness": 1})"); }, 200},
        };
        for (const auto& o : owner) {
            SCOPED_TRACE(o.what);
            pushedOut += crowd.round();
            const std::string answer = o.request();
            EXPECT_EQ(statusOf(answer), o.status) << answer.substr(0, 300);
            EXPECT_LE(server->unprovenConnections(), limits.maxUnproven);
        }
        pushedOut += crowd.round();
        PageClient newTab(ioc);
        ASSERT_TRUE(newTab.open(port, socketTarget()));
        newTab.readForever();
        EXPECT_TRUE(eventsReach(newTab, std::string("a new tab amid ") + kind.what));
        EXPECT_TRUE(eventsReach(openTab, std::string("the open tab amid ") + kind.what));
        std::printf("  600 %s: %zu pushed out and opened again meanwhile\n", kind.what, pushedOut);
    }
}

// The owner's own connections have the limit: beyond it a request with the
// token is answered 503 (a tab opened then gets a page that tries again by
// itself); connections without the token neither count against it nor are
// refused.
TEST_F(ViewServerTest, BeyondTheOwnersConnectionLimitIsA503) {
    view::ServerLimits limits;
    limits.maxConnections = 8;
    limits.maxUnproven = 4;
    start(limits);
    std::vector<std::unique_ptr<RawSocket>> held;
    for (std::size_t i = 0; i < limits.maxConnections; ++i) {
        held.push_back(std::make_unique<RawSocket>(port));
        ASSERT_TRUE(held.back()->send("GET /api/stats?token=" + kToken + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
        ASSERT_EQ(statusOf(held.back()->readAll(10s)), 200);
    }
    EXPECT_EQ(server->provenConnections(), limits.maxConnections);
    const struct {
        const char* what;
        std::string path;
        int status;
        const char* type;
    } cases[] = {
        {"the state", "/api/state?token=" + kToken, 503, "application/json"},
        {"the page with the token", "/?token=" + kToken, 503, "text/html"},
        {"the page without it", "/", 200, "text/html"},
        {"the script", "/app.js", 200, "text/javascript"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = get(c.path);
        EXPECT_EQ(statusOf(answer), c.status) << answer;
        EXPECT_NE(answer.find(std::string("Content-Type: ") + c.type), std::string::npos) << answer;
        if (c.status == 503) {
            EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
        }
    }
    EXPECT_NE(get("/?token=" + kToken).find("http-equiv=\"refresh\""), std::string::npos);
    held.clear();
    const auto deadline = Clock::now() + 10s;
    while (server->provenConnections() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(statusOf(get("/api/state?token=" + kToken)), 200);
}

// The process's descriptors, all but one in use: a client that connects
// then is still answered, by room made from the oldest unproven connection
// or, with none, by the 503 of the spare descriptor.
class OutOfDescriptors {
public:
    // Fills every descriptor number below a limit just above the highest in
    // use, then frees one.
    OutOfDescriptors() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        const rlim_t scan = saved_.rlim_cur == RLIM_INFINITY ? 65536 : std::min<rlim_t>(saved_.rlim_cur, 1 << 20);
        for (int fd = 0; static_cast<rlim_t>(fd) < scan; ++fd)
            if (fcntl(fd, F_GETFD) != -1) highest = fd;
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(highest) + 16;
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filled_.push_back(fd);
        if (!filled_.empty()) {
            close(filled_.back());
            filled_.pop_back();
        }
    }
    ~OutOfDescriptors() {
        for (int fd : filled_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    OutOfDescriptors(const OutOfDescriptors&) = delete;
    OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;

private:
    rlimit saved_{};
    std::vector<int> filled_;
};

// UndefinedBehaviorSanitizer's type check opens a pipe the first time it
// looks at a type: with no descriptor left it reports every such look as a
// fault. Its runtime is there when this weak symbol is.
extern "C" void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*) __attribute__((weak));

TEST_F(ViewServerTest, OutOfDescriptorsTheViewerStillAnswers) {
    if (&__ubsan_handle_dynamic_type_cache_miss != nullptr)
        GTEST_SKIP() << "the type checks of UndefinedBehaviorSanitizer need descriptors themselves";
    const struct {
        const char* what;
        std::size_t idle;  // unproven connections held before
        int status;
    } cases[] = {
        {"an idle connection makes room", 3, 200},
        {"nothing to close: the spare descriptor's 503", 0, 503},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        std::vector<std::unique_ptr<RawSocket>> idle;
        for (std::size_t i = 0; i < c.idle; ++i) idle.push_back(std::make_unique<RawSocket>(port));
        const auto deadline = Clock::now() + 10s;
        while (server->unprovenConnections() < c.idle && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        std::string answer;
        {
            OutOfDescriptors full;
            RawSocket client(port);  // takes the one free descriptor
            ASSERT_TRUE(client.ok());
            ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n"));
            answer = client.readToEnd(20s);
        }
        EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 300);
        // The room was made by closing the oldest idle connection.
        if (c.idle > 0) {
            EXPECT_TRUE(idle.front()->closedByPeer(10s));
        }
        // With descriptors back, the viewer answers as always.
        EXPECT_EQ(statusOf(get("/")), 200);
    }
}

// The server's end of the connection whose other end is 'client' (both in
// this process), or -1.
int serverEndOf(int client) {
    sockaddr_storage mine{}, peer{};
    socklen_t length = sizeof mine;
    if (getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
    for (int fd = 0; fd < 65536; ++fd) {
        if (fd == client) continue;
        length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && std::memcmp(&peer, &mine, length) == 0)
            return fd;
    }
    return -1;
}

TEST_F(ViewServerTest, PicturesGoOutWithoutNagleAndAreTimedToTheAcknowledgement) {
    start();
    asio::io_context ioc;
    PageClient acknowledging(ioc), silent(ioc);
    ASSERT_TRUE(acknowledging.open(port, socketTarget()));
    ASSERT_TRUE(silent.open(port, socketTarget()));
    acknowledging.acknowledge = true;
    acknowledging.readForever();
    silent.readForever();

    // The server's end of the page's socket sends each segment at once.
    const int end = serverEndOf(beast::get_lowest_layer(acknowledging.ws).socket().native_handle());
    ASSERT_GE(end, 0);
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(end, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_EQ(noDelay, 1);

    // Only acknowledged pictures count as delivered, each once.
    feed(640, 360);
    const auto deadline = Clock::now() + 60s;
    while ((acknowledging.acknowledged < 10 || silent.frames < 10 ||
            frames.stats().deliveries < acknowledging.acknowledged) &&
           Clock::now() < deadline) {
        ioc.run_for(50ms);
        EXPECT_LE(frames.stats().deliveries, acknowledging.acknowledged);
    }
    stopFeeding();
    const view::EncoderStats stats = frames.stats();
    EXPECT_GE(acknowledging.acknowledged, 10);
    EXPECT_GE(silent.frames, 10);
    EXPECT_EQ(stats.deliveries, acknowledging.acknowledged);
    long long counted = 0;
    for (const long long n : stats.deliveryCounts) counted += n;
    EXPECT_EQ(counted, stats.deliveries);
    const double p99 = view::deliveryPercentileMs(stats.deliveryCounts, 0.99);
    std::printf("  %lld pictures acknowledged: delivery mean %.1f ms, p99 %.1f ms\n", stats.deliveries,
                stats.deliverySeconds * 1000 / static_cast<double>(std::max(1LL, stats.deliveries)), p99);
    EXPECT_GT(p99, 0.0);
    EXPECT_LE(p99, view::deliveryPercentileMs(stats.deliveryCounts, 1.0));
}

}  // namespace

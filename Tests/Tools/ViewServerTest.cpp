// lirra view's server in process, on plain sockets and WebSocket clients:
// a port of its own, bounded requests, guards before bodies, many viewers,
// idle and slow sockets, prompt stop and resuming events. Timing targets are bounded waits with generous limits; measured
// figures are printed.
#include "Snapshot.hpp"
#include "ViewServerFixture.hpp"

#ifdef LIRRA_TOOL_PATH
#include "Subprocess.hpp"
#include "ToolTestSupport.hpp"

#include <csignal>
#endif

#include <png.h>

#include <cmath>

namespace {

using namespace lirra::test::viewserver;
using namespace std::chrono_literals;

// The second server gets a session, hub and log of its own, so the port is the one thing the two
// contend for. The fixture bound to port 0 and read the chosen number back, so `port` is known to
// be taken.
TEST_F(ViewServerTest, APortIsOnlyEverOneViewers) {
    start();
    view::ViewSession otherSession;
    view::FrameHub otherFrames;
    view::EventLog otherEvents;
    view::ViewServer second(otherSession, otherFrames, otherEvents, kToken);
    std::string why;
    EXPECT_FALSE(second.bind("127.0.0.1", port, why));
    EXPECT_NE(why.find("the port is in use"), std::string::npos) << why;
    // Still the first viewer's: its token is accepted.
    EXPECT_EQ(statusOf(get("/api/stats?token=" + kToken)), 200);
}

TEST_F(ViewServerTest, GuardsAnswerBeforeAnyRoute) {
    start();
    const std::string okHost = "Host: " + host() + "\r\n";
    // Each head stops after its last header line, because the loop adds "Connection: close" and
    // the closing blank line. A new row must therefore end in \r\n. The row with the Upgrade
    // header ends up with two Connection fields.
    const struct {
        const char* what;
        std::string head;
        int status;
    } cases[] = {
        {"the page needs no token", "GET / HTTP/1.1\r\n" + okHost, 200},
        {"the favicon", "GET /favicon.ico HTTP/1.1\r\n" + okHost, 200},
        {"state without the token", "GET /api/state HTTP/1.1\r\n" + okHost, 403},
        {"a wrong token", "GET /api/state?token=" + std::string(32, '0') + " HTTP/1.1\r\n" + okHost, 403},
        {"another host name", "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n", 403},
        {"an undecodable host",
         "GET /api/state?token=" + kToken + " HTTP/1.1\r\nHost: \xff\xfe:" + std::to_string(port) + "\r\n", 403},
        {"no host", "GET / HTTP/1.1\r\n", 403},
        {"two hosts", "GET / HTTP/1.1\r\n" + okHost + okHost, 403},
        {"another site",
         "GET /api/stats?token=" + kToken + " HTTP/1.1\r\n" + okHost + "Origin: http://evil.example\r\n", 403},
        {"the page's own origin",
         "GET /api/stats?token=" + kToken + " HTTP/1.1\r\n" + okHost + "Origin: http://" + host() + "\r\n", 200},
        {"the token as a header", "GET /api/stats HTTP/1.1\r\n" + okHost + "X-Lirra-Token: " + kToken + "\r\n", 200},
        {"an unknown path", "GET /nothing HTTP/1.1\r\n" + okHost, 404},
        {"a wrong method", "DELETE / HTTP/1.1\r\n" + okHost, 405},
        {"a socket without upgrade", "GET " + socketTarget() + " HTTP/1.1\r\n" + okHost, 400},
        {"a socket without the token",
         "GET /socket HTTP/1.1\r\n" + okHost + "Upgrade: websocket\r\nConnection: Upgrade\r\n", 403},
        {"a malformed request line", "GET\r\n" + okHost, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // request() opens a fresh connection per case, so a refusal that closes its socket cannot
        // disturb the next row.
        const std::string answer = request(c.head + "Connection: close\r\n\r\n");
        EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 300);
        // statusOf() gives 0 when no HTTP status line came back, and such an answer would have no
        // headers to look for.
        if (c.status != 0) {
            EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos);
            EXPECT_NE(answer.find("Referrer-Policy: no-referrer"), std::string::npos);
            EXPECT_NE(answer.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
        }
        // No internal text (library exceptions and the like) in a refusal.
        EXPECT_EQ(answer.find("json."), std::string::npos) << answer;
        EXPECT_EQ(answer.find("exception"), std::string::npos) << answer;
    }
}

TEST_F(ViewServerTest, BodiesAboveTheLimitAreRefusedUnread) {
    start();
    // Hides the fixture's post() in this test. It leaves out the token and the blank line, so that
    // the cases can add their own length, origin or token before ending the header.
    const std::string post =
        "POST /api/controls HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\n";
    // The server runs in this process, so the figure covers both its memory and the test's. It is
    // read after start() to keep the cost of starting out of the growth.
    const long before = residentBytes();
    // Chunk sizes are hexadecimal: "2000" announces 8192 bytes, the same count as the 0x2000
    // brackets sent. No closing chunk follows, so the 413 has to come while the body is still
    // unfinished.
    const struct {
        const char* what;
        std::string head;
        int status;
    } cases[] = {
        {"300 MB announced, without the token", post + "Content-Length: 300000000\r\n\r\n", 403},
        {"300 MB announced, with the token",
         post + "X-Lirra-Token: " + kToken + "\r\nContent-Length: 300000000\r\n\r\n", 413},
        {"a foreign site's large body", post + "Origin: http://evil.example\r\nContent-Length: 300000000\r\n\r\n", 403},
        {"chunks past the limit",
         post + "X-Lirra-Token: " + kToken + "\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" +
             std::string(0x2000, '['),
         413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The answer comes while the body is still to be sent...
        RawSocket s(port);
        // Of the 300 MB announced, not a byte has been sent at this point. A server that waited
        // for the body would leave readAll() to run into its 10 s bound, and the status would come
        // out as 0.
        ASSERT_TRUE(s.send(c.head));
        const auto t0 = Clock::now();
        const std::string answer = s.readAll(10s);
        EXPECT_EQ(statusOf(answer), c.status) << answer;
        std::printf("  %s: %d after %.1f ms\n", c.what, statusOf(answer), ms(Clock::now() - t0));
        // ...and what the client then sends anyway is dropped: 20 MB more.
        const std::string block(1 << 20, 'x');
        // A failed send ends the loop and is no error here, since the server may close the
        // connection after its refusal. RawSocket sends with MSG_NOSIGNAL, so writing to a closed
        // socket returns false instead of raising SIGPIPE.
        for (int i = 0; i < 20 && s.send(block); ++i) {
        }
    }
    const long grown = residentBytes() - before;
    std::printf("  resident memory grew by %.1f MB\n", static_cast<double>(grown) / 1e6);
    // The four cases offer up to 80 MB between them against a bound of 16 MiB, so keeping what
    // arrives would show up here.
    EXPECT_LT(grown, 16L << 20);
    // A body within the limit still works.
    const std::string ok =
        request(post + "X-Lirra-Token: " + kToken + "\r\nContent-Length: 17\r\nConnection: close\r\n\r\n",
                R"({"brightness": 3})");
    // The Content-Length of 17 is counted by hand for {"brightness": 3}; another body needs
    // another figure.
    EXPECT_EQ(statusOf(ok), 200) << ok;
    EXPECT_EQ(session.controls.brightness, 3);
}

TEST_F(ViewServerTest, ValuesThatWouldWrapOrLeaveThePictureAreRefused) {
    start();
    // Hides the fixture's post() and, unlike it, sends no Content-Type.
    const auto post = [&](const std::string& path, const std::string& body) {
        return request("POST " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nX-Lirra-Token: " + kToken +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n",
                       body);
    };
    // The first value is 2^64 - 1, which would turn into -1 if cut to 32 bits; the second is one
    // below the smallest 32-bit int and would wrap to 2147483647. 1e308 is still a finite double
    // but overflows once multiplied by a picture width. A region at x = 1 with w = 0.1 would span
    // 1 to 1.1, past the right edge. The last row has valid numbers, so it gets beyond the range
    // checks and fails for want of a camera.
    const struct {
        const char* path;
        const char* body;
        int status;
    } cases[] = {
        {"/api/controls", R"({"brightness": 18446744073709551615})", 400},
        {"/api/controls", R"({"brightness": -2147483649})", 400},
        {"/api/controls", "[[[[[[", 400},
        {"/api/region", R"({"kind": "focus", "x": -5, "y": 0, "w": 0.1, "h": 0.1})", 400},
        {"/api/region", R"({"kind": "focus", "x": 0, "y": 0, "w": 1e308, "h": 0.1})", 400},
        {"/api/region", R"({"kind": "focus", "x": 1, "y": 0, "w": 0.1, "h": 0.1})", 400},
        {"/api/region", R"({"kind": "focus", "x": 0, "y": 0, "w": 0, "h": 0.1})", 400},
        {"/api/region", R"({"kind": "exposure", "x": 0.5, "y": 0.5, "w": 0.1, "h": 0.1})", 409},  // no camera here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(statusOf(post(c.path, c.body)), c.status);
    }
    // The status alone would not show a value stored before the refusal, so the session itself is
    // read. The fixture is new for each test, which is why 0 means untouched.
    EXPECT_EQ(session.controls.brightness, 0);
}

TEST_F(ViewServerTest, HeadersAreBounded) {
    start();
    // Two separate bounds are tried. The 100 short fields come to 1490 bytes, far less than the
    // single 20000-byte field, so their refusal is about the number of fields rather than their
    // size.
    const std::string head = "GET / HTTP/1.1\r\nHost: " + host() + "\r\n";
    std::string many;
    for (int i = 0; i < 100; ++i) many += "X-Field-" + std::to_string(i) + ": 1\r\n";
    EXPECT_EQ(statusOf(request(head + "X-Big: " + std::string(20000, 'a') + "\r\n\r\n")), 431);
    EXPECT_EQ(statusOf(request(head + many + "\r\n")), 431);
}

TEST_F(ViewServerTest, IdleAndSlowSocketsNeitherStarveThePageNorStay) {
    view::ServerLimits limits;
    // The slow sockets send a line every 500 ms, about six within this time. They are closed only
    // if the limit covers the whole request; a timer restarted by each read would keep them open.
    limits.requestTimeout = 3s;
    limits.maxUnproven = 1000;  // all of them stay until their time is up
    start(limits);
    std::vector<std::unique_ptr<RawSocket>> idle, slow;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<RawSocket>(port));
        slow.push_back(std::make_unique<RawSocket>(port));
        slow.back()->send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n");
    }
    // The thread walks `slow` without a lock, so the vector must not change until the join. The
    // checks in between are EXPECTs for a reason of their own: an ASSERT would return early and
    // destroy a joinable thread, which ends the process.
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            for (auto& s : slow) s->send("X-Slow: 1\r\n");
            std::this_thread::sleep_for(500ms);
        }
    });
    double worst = 0;
    for (int i = 0; i < 10; ++i) {
        const auto t0 = Clock::now();
        EXPECT_EQ(statusOf(get("/")), 200);
        worst = std::max(worst, ms(Clock::now() - t0));
    }
    std::printf("  the page with 200 idle and 200 slow-header sockets: slowest of 10 answers %.1f ms\n", worst);
    if (kTimeBoundsChecked) {  // target 200 ms; generous for a busy machine
        EXPECT_LT(worst, 2000.0);
    }
    // Both kinds are closed by the server once their time is up.
    EXPECT_TRUE(idle.front()->closedByPeer(20s));
    // The trickle is still running during this wait, so the socket is closed in spite of the lines
    // that keep arriving. That is why the thread is told to stop afterwards.
    EXPECT_TRUE(slow.front()->closedByPeer(20s));
    trickling = false;
    trickle.join();
}

TEST_F(ViewServerTest, FiftyPagesAllGetThePictureFromOneEncodePerFrame) {
    start();
    // All pages share this context, and their handlers run inside run_for() on the test's thread,
    // so the frame counts need no lock. It is declared before the pages because their destructors
    // still run it to finish a cancelled read.
    asio::io_context ioc;
    std::vector<std::unique_ptr<PageClient>> pages;
    for (int i = 0; i < 50; ++i) {
        pages.push_back(std::make_unique<PageClient>(ioc));
        ASSERT_TRUE(pages.back()->open(port, socketTarget())) << i;
        pages.back()->readForever();
    }
    // Counted from before the first frame: a frame seen just before a later
    // reading could be encoded just after it.
    const auto before = frames.stats();
    feed(640, 360);
    // Every page gets pictures: run until each has ten (bounded; a busy
    // machine only makes it take longer).
    const auto fewest = [&] {
        // Starts above any count a page can reach here, so the first page replaces it. The minimum
        // is what matters: one starved page keeps the loop going until the deadline.
        int n = 1 << 30;
        for (const auto& p : pages) n = std::min(n, p->frames);
        return n;
    };
    const auto started = Clock::now();
    const auto deadline = started + 60s;
    while (fewest() < 10 && Clock::now() < deadline) ioc.run_for(100ms);
    // Both counts come from one reading taken while the camera still runs, and are compared with
    // each other, so frames that arrive later do not matter.
    const auto after = frames.stats();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    stopFeeding();
    const long long seen = after.framesSeen - before.framesSeen;
    const long long encoded = after.framesEncoded - before.framesEncoded;
    std::printf("  50 pages, %.1f s: %lld frames from the camera, %lld encodes, fewest frames a page got %d\n", seconds,
                seen, encoded, fewest());
    EXPECT_GE(fewest(), 10);   // no page is starved
    // With an encode per page, ten frames for 50 pages would show about 500 encodes against some
    // ten frames seen.
    EXPECT_LE(encoded, seen);  // one encode per frame at most, whatever the number of pages
    EXPECT_EQ(after.viewers, 50);
}

TEST_F(ViewServerTest, ThePictureIsEncodedAtTheLargestSizeAPageShows) {
    start();
    asio::io_context ioc;
    PageClient small(ioc);
    ASSERT_TRUE(small.open(port, socketTarget()));
    // The size is announced before the camera starts. 3840 / 960 is exactly 4, so the expected
    // encoded width is 960 itself.
    small.ws.write(asio::buffer(std::string(R"({"display": {"width": 960, "height": 540}})")));
    small.readForever();
    feed(3840, 2160);
    // A new size takes effect some time after the page's message or departure, so the width is
    // polled rather than read once. Running the context meanwhile keeps the connected pages
    // reading.
    const auto encodedWidth = [&](int want) {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            ioc.run_for(100ms);
            if (frames.stats().encodedWidth == want) return true;
        }
        return false;
    };
    EXPECT_TRUE(encodedWidth(960)) << frames.stats().encodedWidth;
    {
        // A page that has not said how large it shows the picture gets it
        // full size; when it goes, the small size is back.
        PageClient silent(ioc);
        ASSERT_TRUE(silent.open(port, socketTarget()));
        silent.readForever();
        EXPECT_TRUE(encodedWidth(3840)) << frames.stats().encodedWidth;
        PageClient large(ioc);
        ASSERT_TRUE(large.open(port, socketTarget()));
        large.ws.write(asio::buffer(std::string(R"({"display": {"width": 1500, "height": 900}})")));
        // With this message the demand for full size is gone and 1500 x 900 is the largest
        // display. 3840 / 1500 is 2.56: dividing by 3 would give 1280, too narrow, so the factor
        // is 2 and the width 1920. The page's pending read does not forbid this write, as Beast
        // allows one of each at a time.
        silent.ws.write(asio::buffer(std::string(R"({"display": {"width": 400, "height": 300}})")));
        large.readForever();
        EXPECT_TRUE(encodedWidth(1920)) << frames.stats().encodedWidth;  // the whole factor that still covers 1500
    }
    // Leaving the block destroyed `large` and `silent`, whose destructors close their sockets.
    // That leaves `small` as the one page whose size counts.
    EXPECT_TRUE(encodedWidth(960)) << frames.stats().encodedWidth;
    // The cost per frame at 4K shown 960 wide, and how soon a frame is on
    // the page.
    const auto s0 = frames.stats();
    const int got0 = small.frames;
    ioc.run_for(2s);
    const auto s1 = frames.stats();
    // CPU seconds spent between the two readings, in milliseconds per encoded frame. The max()
    // avoids a division by zero if no frame was encoded in those 2 s.
    const double perFrame = (s1.copyCpuSeconds - s0.copyCpuSeconds + s1.encodeCpuSeconds - s0.encodeCpuSeconds) * 1000 /
                            std::max<long long>(1, s1.framesEncoded - s0.framesEncoded);
    std::printf("  4K shown 960 wide: %.2f ms of copy and encode per frame, %d frames reached the page in 2 s\n",
                perFrame, small.frames - got0);
    stopFeeding();
}

TEST_F(ViewServerTest, AReconnectGetsOnlyTheEventsItMissed) {
    start();
    // Published before a client exists, so these events can reach a page only from the log, not as
    // they happen.
    for (int i = 1; i <= 5; ++i) events.publish("boot", nlohmann::json{{"line", "line " + std::to_string(i)}}.dump());
    asio::io_context ioc;
    // Returns the ids of all events the page has received so far, not just the new ones; that is
    // why the last list for `resumed` still begins with 4. Both pages run on the same context, so
    // waiting for one also lets the other read.
    const auto collect = [&](PageClient& p, std::size_t want) {
        const auto deadline = Clock::now() + 10s;
        while (p.events.size() < want && Clock::now() < deadline) ioc.run_for(50ms);
        std::vector<long long> ids;
        for (const auto& e : p.events) ids.push_back(e["id"].get<long long>());
        return ids;
    };
    PageClient first(ioc);
    ASSERT_TRUE(first.open(port, socketTarget()));
    first.readForever();
    EXPECT_EQ(collect(first, 5), (std::vector<long long>{1, 2, 3, 4, 5}));
    EXPECT_EQ(first.events[0]["data"]["line"], "line 1");

    PageClient resumed(ioc);
    // `since` names the last event already seen and is exclusive: 3 resumes with 4.
    ASSERT_TRUE(resumed.open(port, socketTarget(3)));
    resumed.readForever();
    EXPECT_EQ(collect(resumed, 2), (std::vector<long long>{4, 5}));
    events.publish("state", R"({"state":"streaming"})");
    EXPECT_EQ(collect(resumed, 3), (std::vector<long long>{4, 5, 6}));
    EXPECT_EQ(collect(first, 6).size(), 6u);
}

TEST_F(ViewServerTest, StopsWithinASecondWhateverIsConnected) {
    start();
    std::vector<std::unique_ptr<RawSocket>> idle, slow;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<RawSocket>(port));
        slow.push_back(std::make_unique<RawSocket>(port));
        slow.back()->send("GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: 1\r\n");
    }
    asio::io_context ioc;
    std::vector<std::unique_ptr<PageClient>> pages;
    for (int i = 0; i < 50; ++i) {
        pages.push_back(std::make_unique<PageClient>(ioc));
        ASSERT_TRUE(pages.back()->open(port, socketTarget()));
        // Without a read, a page takes nothing off its socket and the server's writes to it can
        // stall. Its destructor returns at once, as there is no pending read to finish.
        if (i % 2 == 0) pages.back()->readForever();  // the others never read
    }
    feed(1920, 1080);
    ioc.run_for(1s);  // the non-reading pages' buffers fill up
    for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<RawSocket>(port));
    const auto t0 = Clock::now();
    // The feeder is still delivering frames here, so the stop happens under load. TearDown() calls
    // stop() again on the same server, so a second call has to be harmless.
    server->stop();
    const double took = ms(Clock::now() - t0);
    std::printf("  stop with 205 idle, 200 slow-header sockets and 50 pages (25 not reading): %.1f ms\n", took);
    // Not tied to kTimeBoundsChecked, so this bound also applies in sanitizer builds.
    EXPECT_LT(took, 1000.0);
    EXPECT_TRUE(idle.front()->closedByPeer(5s));
}

TEST_F(ViewServerTest, PagesThatStopReadingAreDropped) {
    view::ServerLimits limits;
    limits.socketTimeout = 600ms;
    start(limits);
    asio::io_context ioc;
    // Beast answers a ping while a read is in progress. `stuck` never starts one, so it sends no
    // pong and takes no frames. `reading` gets its chance inside run_for(), so the test must not
    // leave the context idle for longer than the socket timeout.
    PageClient reading(ioc), stuck(ioc);
    ASSERT_TRUE(reading.open(port, socketTarget()));
    ASSERT_TRUE(stuck.open(port, socketTarget()));
    reading.readForever();
    feed(1920, 1080);
    const auto deadline = Clock::now() + 20s;
    while (server->connections() > 1 && Clock::now() < deadline) ioc.run_for(100ms);
    EXPECT_EQ(server->connections(), 1u);  // the reading page stays (it answers the pings)
    // One connection left does not say which one; this shows it is not `reading` that was dropped.
    EXPECT_FALSE(reading.ended);
    stopFeeding();
}

// Colour bars with sensor noise, as the simulated camera shows.
lirra::tool::Nv12Frame noisyBars(int width, int height) {
    lirra::tool::Nv12Frame frame;
    frame.width = width;
    frame.height = height;
    // NV12 holds one brightness byte per pixel and then half as many bytes of shared colour: 2 x 2
    // pixels take 6 bytes. Width and height must be even.
    frame.data.resize(static_cast<std::size_t>(width) * height * 3 / 2);
    // A fixed seed gives the same picture in every run.
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < frame.data.size(); ++i) {
        // The unsigned product wraps modulo 2^32, as intended. The noise is taken from bit 24
        // upwards because the low bits of such a generator repeat after short periods.
        noise = noise * 1664525u + 1013904223u;
        const std::size_t x = i % static_cast<std::size_t>(width);
        // Eight bars in steps of 25, plus noise of 0 to 7. At width 640, column 320 is in bar 4
        // and gets 116 to 123; the highest value is 16 + 175 + 7 = 198, so the byte cannot
        // overflow.
        frame.data[i] =
            static_cast<std::uint8_t>(16 + (x * 8 / static_cast<std::size_t>(width)) * 25 + ((noise >> 24) & 7));
    }
    return frame;
}

// The snapshot is deflated in bands on several threads and joined into one
// stream: whatever the size, libpng reads back exactly the frame's RGB.
TEST(ViewSnapshot, DecodesToTheFramesPixelsAtEverySize) {
    // All sizes are even, as NV12 needs. 2 x 2 has hardly any rows to share out, and 1002 rows do
    // not divide evenly by 4 or 8.
    const std::pair<int, int> sizes[] = {{2, 2}, {6, 4}, {64, 6}, {640, 360}, {1920, 1080}, {1000, 1002}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const auto frame = noisyBars(w, h);
        const std::string png = view::snapshotPng(frame);
        // libpng's simplified reader wants the structure zeroed and its version set before the
        // first call, or it refuses to read.
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
        EXPECT_EQ(image.width, static_cast<png_uint_32>(w));
        EXPECT_EQ(image.height, static_cast<png_uint_32>(h));
        // Set before the buffer is made, since PNG_IMAGE_SIZE depends on the format: three bytes a
        // pixel here.
        image.format = PNG_FORMAT_RGB;
        std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
        // The expected pixels come from nv12ToRgb() too, so this checks the compression and the
        // joining of bands, not the colour conversion.
        EXPECT_TRUE(pixels == lirra::tool::nv12ToRgb(frame));
    }
}

TEST(ViewSnapshot, A4KSnapshotIsAFullSizePng) {
    const auto frame = noisyBars(3840, 2160);
    // Keeps the shortest of three times, which is least disturbed by other load, and leaves the
    // last run's file in `png`.
    const auto bestOfThree = [&](unsigned bands, std::string& png) {
        double best = 1e9;
        for (int i = 0; i < 3; ++i) {
            const auto t0 = Clock::now();
            png = view::snapshotPng(frame, bands);
            best = std::min(best, ms(Clock::now() - t0));
        }
        return best;
    };
    std::string png, oneBand;
    const double inBands = bestOfThree(4, png);
    const double onOneThread = bestOfThree(1, oneBand);
    // Figures for the log, not bounds: the machine's load decides them.
    std::printf("  4K snapshot: %.0f ms (best of 3), %.1f MB; on one thread %.0f ms (ratio %.2f)\n", inBands,
                static_cast<double>(png.size()) / 1e6, onOneThread, inBands / onOneThread);
    // Bands may compress a little differently from one continuous stream, so the sizes need not be
    // equal, just within 64 KiB of each other.
    EXPECT_LT(std::abs(static_cast<double>(png.size()) - static_cast<double>(oneBand.size())), 64 * 1024.0);
    // The header fields read below end at byte 24: 8 of signature, 4 of chunk length, 4 of chunk
    // type, 4 each of width and height. substr() would throw if the start lay past the end.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // PNG stores numbers with the high byte first: 0x0f00 is 3840 and 0x0870 is 2160. The length 8
    // is given because the literal begins with a zero byte and would otherwise count as empty.
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x0f\0\0\0\x08\x70", 8));  // 3840 x 2160
}

#ifdef LIRRA_TOOL_PATH
// The tool itself on the simulated camera.
struct RunningViewer {
    explicit RunningViewer(const std::string& scenario)
        : process({LIRRA_TOOL_PATH, "view", "--port", "0", "--scenario", scenario},
                  {{"LIRRA_SIM_SCENARIO", std::nullopt}}) {}
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout) {
        return process.waitForOutput([&](const std::string& out) { return out.find(text) != std::string::npos; },
                                     timeout);
    }
    int port() {
        std::string out;
        process.waitForOutput(
            [&](const std::string& o) {
                out = o;
                return true;
            },
            0ms);
        const auto at = out.find("http://127.0.0.1:");
        return at == std::string::npos ? 0 : std::stoi(out.substr(at + 17));
    }
    lirra::test::Process process;
};

TEST(ViewCommand, ASecondViewerOnATakenPortFailsAndCtrlCEndsTheFirstWithinASecond) {
    lirra::test::TempDir dir;
    const std::string scenario =
        dir.write("scenario.json", lirra::test::simScenario({lirra::test::simCamera("PORTCAM", "camera-mode")}, 0.05));
    RunningViewer first(scenario);
    // Waiting for the stream puts the later Ctrl-C after the boot, where the exit code is 0 and
    // not 130.
    ASSERT_TRUE(first.waitFor("Streaming from camera ", 60s));
    const int port = first.port();
    ASSERT_GT(port, 0);

    const auto second =
        lirra::test::run({LIRRA_TOOL_PATH, "view", "--port", std::to_string(port), "--scenario", scenario},
                         {{"LIRRA_SIM_SCENARIO", std::nullopt}}, 60s);
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("the port is in use"), std::string::npos) << second.err;

    // Idle sockets, sockets in the middle of a header and pages (half of
    // them not reading) do not hold up Ctrl-C.
    std::vector<std::unique_ptr<RawSocket>> held;
    // Each round adds one silent socket and one whose header lacks its closing blank line, 200 in
    // all.
    for (int i = 0; i < 100; ++i) {
        held.push_back(std::make_unique<RawSocket>(port));
        held.push_back(std::make_unique<RawSocket>(port));
        held.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
    }
    std::string out;
    first.process.waitForOutput(
        [&](const std::string& o) {
            out = o;
            return true;
        },
        0ms);
    const auto at = out.find("token=");
    ASSERT_NE(at, std::string::npos);
    // The tool makes its own token, so it is cut from the printed address: "token=" is 6
    // characters long and the token 32.
    const std::string token = out.substr(at + 6, 32);
    asio::io_context ioc;
    std::vector<std::unique_ptr<PageClient>> pages;
    for (int i = 0; i < 20; ++i) {
        pages.push_back(std::make_unique<PageClient>(ioc));
        ASSERT_TRUE(pages.back()->open(port, "/socket?token=" + token));
        if (i % 2 == 0) pages.back()->readForever();
    }
    // Lets pictures pile up for the ten pages that do not read before the signal is sent.
    ioc.run_for(1s);
    const auto t0 = Clock::now();
    first.process.sendSignal(SIGINT);
    const auto result = first.process.wait(30s);
    const double took = ms(Clock::now() - t0);
    std::printf("  Ctrl-C with 200 sockets and 20 pages connected: ended after %.1f ms\n", took);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    if (kTimeBoundsChecked) {  // target 1 s; generous for a busy machine
        EXPECT_LT(took, 3000.0);
    }
}

TEST(ViewCommand, CtrlCDuringTheBootEndsWith130) {
    lirra::test::TempDir dir;
    const std::string scenario =
        dir.write("scenario.json", lirra::test::simScenario({lirra::test::simCamera("BOOTCAM", "camera-mode")}, 0.5));
    RunningViewer viewer(scenario);
    // The signal has to arrive during the boot, so the test waits for a line printed then instead
    // of for a fixed time.
    ASSERT_TRUE(viewer.waitFor("Opening the first camera that can be opened", 60s));
    viewer.process.sendSignal(SIGINT);
    const auto result = viewer.process.wait(60s);
    EXPECT_TRUE(result.exited);
    // 130 is the shell's convention for an end by Ctrl-C: 128 plus 2, the number of SIGINT.
    // `exited` above must hold as well, so the tool returns this code itself rather than being
    // killed by the signal.
    EXPECT_EQ(result.exitCode, 130) << result.out << result.err;
    EXPECT_NE(result.out.find("stopped during the boot"), std::string::npos) << result.out;
}
#endif

}  // namespace

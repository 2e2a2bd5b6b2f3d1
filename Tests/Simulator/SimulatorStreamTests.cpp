// Streams: queue semantics, frames and what they show, controls and their
// journal, link faults.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "SimTestSupport.hpp"

using namespace std::chrono_literals;
using lirra::sim::ControlMessage;
using simtest::messageOf;
using simtest::nextFrame;
using simtest::oneCamera;

namespace {

class Stream : public ::testing::Test {
 protected:
    void SetUp() override {
        unsetenv("LIRRA_SIM_SCENARIO");
        lirra::sim::loadScenario(oneCamera("booted"));
    }
    void TearDown() override {
        closeAll();
        const auto c = lirra::sim::liveCounts();
        EXPECT_EQ(c.deviceConnections, 0);
        EXPECT_EQ(c.queues, 0);
        EXPECT_EQ(c.threads, 0);
        lirra::sim::reset();
    }

    void open(const simtest::TestPipeline& p) {
        auto devs = dai::XLinkConnection::getAllConnectedDevices(X_LINK_BOOTED, true, X_LINK_MYRIAD_X);
        ASSERT_EQ(devs.size(), 1u);
        device = std::make_unique<dai::Device>(p.pipeline, devs[0], dai::UsbSpeed::SUPER_PLUS);
        video = device->getOutputQueue("video", 1, false);
        control = device->getInputQueue("control");
    }

    void closeAll() {
        video.reset();
        control.reset();
        device.reset();
    }

    // Sends a control message and waits until a frame reflects it: the
    // queue's writer hands the message to the camera after send() returns,
    // so wait for that hand-over (the journal waits for it); frames captured
    // after it carry the message's effect.
    std::shared_ptr<dai::ImgFrame> frameAfter(dai::CameraControl& c) {
        control->send(c);
        lirra::sim::controlJournal(device->getMxId());
        auto sent = std::chrono::steady_clock::now();
        while(true) {
            auto f = nextFrame(video);
            if(!f || f->getTimestamp() > sent) return f;
        }
    }

    std::unique_ptr<dai::Device> device;
    std::shared_ptr<dai::DataOutputQueue> video;
    std::shared_ptr<dai::DataInputQueue> control;
};

std::uint8_t lumaAt(const dai::ImgFrame& f, int x, int y) {
    return f.getData()[static_cast<std::size_t>(y) * f.getWidth() + x];
}

// The picture carries sensor grain: colours are read as the rounded mean of
// a 16 x 8 patch centred on the point.
std::pair<int, int> chromaAt(const dai::ImgFrame& f, int x, int y) {
    const auto& d = f.getData();
    const std::size_t w = f.getWidth();
    const std::size_t plane = w * f.getHeight();
    double u = 0, v = 0;
    for(int dy = -4; dy < 4; dy += 2) {
        for(int dx = -8; dx < 8; dx += 2) {
            const std::size_t base = plane + static_cast<std::size_t>((y + dy) / 2) * w + ((x + dx) & ~1);
            u += d[base];
            v += d[base + 1];
        }
    }
    return {static_cast<int>(std::lround(u / 32)), static_cast<int>(std::lround(v / 32))};
}

double lumaMean(const dai::ImgFrame& f, int x, int y) {
    double sum = 0;
    for(int dy = -4; dy < 4; ++dy) {
        for(int dx = -8; dx < 8; ++dx) sum += lumaAt(f, x + dx, y + dy);
    }
    return sum / 128;
}

// Luma at the middle of bar i (0..7, as seen in the output image) on the
// bars' row band, away from the counter box.
int barLuma(const dai::ImgFrame& f, int i, bool barsAtBottom = false) {
    const int w = static_cast<int>(f.getWidth()), h = static_cast<int>(f.getHeight());
    const int y = barsAtBottom ? h - h / 3 : h / 2;
    return static_cast<int>(std::lround(lumaMean(f, i * w / 8 + w / 16, y)));
}

}  // namespace

// --- Queues ------------------------------------------------------------------

TEST_F(Stream, QueuesExistPerStreamName) {
    simtest::TestPipeline p;
    open(p);
    EXPECT_EQ(messageOf([&] { device->getOutputQueue("preview"); }), "Queue for stream name 'preview' doesn't exist");
    EXPECT_EQ(messageOf([&] { device->getInputQueue("video"); }), "Queue for stream name 'video' doesn't exist");
    EXPECT_EQ(device->getOutputQueue("video"), video);
    EXPECT_EQ(video->getMaxSize(), 1u);
    EXPECT_FALSE(video->getBlocking());
    EXPECT_EQ(control->getMaxSize(), 16u);
    EXPECT_TRUE(control->getBlocking());
    EXPECT_EQ(control->getMaxDataSize(), 5u * 1024 * 1024);
}

TEST_F(Stream, NormalCloseMakesReadsThrowAnEmptyMessage) {
    simtest::TestPipeline p;
    open(p);
    ASSERT_NE(nextFrame(video), nullptr);
    device->close();
    EXPECT_TRUE(video->isClosed());
    EXPECT_TRUE(control->isClosed());
    for(int i = 0; i < 2; ++i) {
        try {
            video->tryGet<dai::ImgFrame>();
            ADD_FAILURE() << "no exception";
        } catch(const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "");
        }
    }
    EXPECT_EQ(messageOf([&] { control->send(dai::CameraControl()); }), "");
    EXPECT_THROW(video->setMaxSize(2), std::runtime_error);
    EXPECT_THROW(device->getUsbSpeed(), std::exception);
    closeAll();
    EXPECT_TRUE(lirra::sim::waitForState("MXA", "booted", 10s));
}

TEST_F(Stream, TryGetDropsAMessageOfAnotherType) {
    // An input stream linked straight to an output stream echoes messages.
    dai::Pipeline pipeline;
    auto in = pipeline.create<dai::node::XLinkIn>();
    in->setStreamName("in");
    auto out = pipeline.create<dai::node::XLinkOut>();
    out->setStreamName("echo");
    in->out.link(out->input);
    auto devs = dai::XLinkConnection::getAllConnectedDevices(X_LINK_BOOTED, true, X_LINK_MYRIAD_X);
    device = std::make_unique<dai::Device>(pipeline, devs.at(0), dai::UsbSpeed::SUPER_PLUS);
    auto echo = device->getOutputQueue("echo", 4, false);
    auto input = device->getInputQueue("in");

    EXPECT_EQ(echo->tryGet<dai::ImgFrame>(), nullptr);  // empty
    // Sends return once the message is queued; the writer and the reader
    // threads carry it over, so the reads below wait for it.
    input->send(dai::CameraControl());
    auto frame = std::make_shared<dai::ImgFrame>();
    input->send(frame);
    ASSERT_TRUE(simtest::eventually([&] { return echo->has(); }));
    EXPECT_TRUE(echo->has<dai::CameraControl>());
    EXPECT_EQ(echo->tryGet<dai::ImgFrame>(), nullptr);  // the control message is dropped
    EXPECT_NE(nextFrame(echo), nullptr);                // the frame comes next
    EXPECT_EQ(echo->tryGet(), nullptr);

    // Size 1, non-blocking: the newest message wins.
    echo->setMaxSize(1);
    for(int i = 0; i < 3; ++i) {
        dai::Buffer b;
        b.setSequenceNum(i);
        input->send(b);
    }
    ASSERT_TRUE(simtest::eventually([&] {
        auto front = echo->front<dai::Buffer>();
        return front && front->getSequenceNum() == 2;
    }));
    auto last = echo->tryGet<dai::Buffer>();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->getSequenceNum(), 2);

    EXPECT_EQ(messageOf([&] { input->send(std::shared_ptr<dai::ADatatype>()); }), "Message passed is not valid (nullptr)");
    EXPECT_THROW(input->send(std::shared_ptr<dai::ADatatype>()), std::invalid_argument);
    input->setMaxDataSize(10);
    dai::Buffer big;
    big.setData(std::vector<std::uint8_t>(11));
    EXPECT_EQ(messageOf([&] { input->send(big); }), "Trying to send larger (11B) message than XLinkIn maxDataSize (10B)");
    echo.reset();
    input.reset();
}

// --- Blocking reads with a timeout ---------------------------------------------

namespace {

// An input stream linked straight to an output stream: what is sent comes
// back on "echo", and nothing else does.
struct Echo {
    std::unique_ptr<dai::Device> device;
    std::shared_ptr<dai::DataOutputQueue> out;
    std::shared_ptr<dai::DataInputQueue> in;

    Echo() {
        dai::Pipeline pipeline;
        auto xin = pipeline.create<dai::node::XLinkIn>();
        xin->setStreamName("in");
        auto xout = pipeline.create<dai::node::XLinkOut>();
        xout->setStreamName("echo");
        xin->out.link(xout->input);
        auto devs = dai::XLinkConnection::getAllConnectedDevices(X_LINK_BOOTED, true, X_LINK_MYRIAD_X);
        device = std::make_unique<dai::Device>(pipeline, devs.at(0), dai::UsbSpeed::SUPER_PLUS);
        out = device->getOutputQueue("echo", 4, false);
        in = device->getInputQueue("in");
    }
};

// What one timed read gave.
struct TimedRead {
    std::shared_ptr<dai::ImgFrame> frame;
    bool timedOut = false;
    bool threw = false;
    std::string what;
};

TimedRead timedRead(dai::DataOutputQueue& q, std::chrono::milliseconds timeout) {
    TimedRead r;
    r.timedOut = !r.timedOut;  // the read must set it either way
    try {
        r.frame = q.get<dai::ImgFrame>(timeout, r.timedOut);
    } catch(const std::runtime_error& e) {
        r.threw = true;
        r.what = e.what();
    }
    return r;
}

}  // namespace

TEST_F(Stream, TimedGetReturnsTheMessageTheOtherTypeOrATimeout) {
    Echo echo;
    // Nothing arrives: a timeout.
    TimedRead r = timedRead(*echo.out, 20ms);
    EXPECT_FALSE(r.threw);
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_TRUE(r.timedOut);

    // A frame sent while the read waits is returned.
    std::thread sender([&] { echo.in->send(std::make_shared<dai::ImgFrame>()); });
    r = timedRead(*echo.out, 60s);
    sender.join();
    EXPECT_FALSE(r.threw);
    EXPECT_NE(r.frame, nullptr);
    EXPECT_FALSE(r.timedOut);

    // A message of another type is taken and dropped: nullptr, no timeout.
    echo.in->send(dai::CameraControl());
    r = timedRead(*echo.out, 60s);
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(echo.out->has());

    // Already closed: every read throws the (empty) closing message. (The
    // device closes its connection before its queues; a queue's own close
    // would wait for the reader's next packet.)
    echo.device->close();
    for(int i = 0; i < 2; ++i) {
        r = timedRead(*echo.out, 60s);
        EXPECT_TRUE(r.threw);
        EXPECT_EQ(r.what, "");
    }
}

TEST_F(Stream, CloseWakesEveryTimedWaiterAndTheNextReadThrows) {
    // A waiter that has not entered the read yet when the queue closes sees
    // the close as an exception instead; the round is then repeated until
    // the readers were caught waiting.
    int woken = 0;
    for(int round = 0; round < 50 && woken == 0; ++round) {
        Echo echo;
        std::atomic<int> started{0};
        TimedRead first[2], next[2];
        std::thread readers[2];
        for(int i = 0; i < 2; ++i) {
            readers[i] = std::thread([&, i] {
                ++started;
                first[i] = timedRead(*echo.out, 600s);
                next[i] = timedRead(*echo.out, 600s);
            });
        }
        ASSERT_TRUE(simtest::eventually([&] { return started == 2; }));
        // close() wakes the waiters at once, then joins the queue's reader,
        // which returns only when the connection closes.
        std::thread closer([&] { echo.out->close(); });
        for(auto& t : readers) t.join();  // a missed wake-up would hang here for ten minutes
        echo.device->close();
        closer.join();
        for(int i = 0; i < 2; ++i) {
            if(first[i].threw) {
                EXPECT_EQ(first[i].what, "");
                continue;
            }
            ++woken;
            EXPECT_EQ(first[i].frame, nullptr);
            EXPECT_TRUE(first[i].timedOut);
            EXPECT_TRUE(next[i].threw);
            EXPECT_EQ(next[i].what, "");
        }
    }
    EXPECT_GT(woken, 0);
}

TEST_F(Stream, LinkFailureEndsATimedWaitAndTheNextReadThrowsTheCommunicationText) {
    lirra::sim::loadScenario(oneCamera("booted", R"(, "faults": {"lostAfterFrames": 2})"));
    simtest::TestPipeline p(30.f, 1, 8);
    open(p);
    int frames = 0;
    TimedRead r;
    for(int reads = 0; reads < 100; ++reads) {
        r = timedRead(*video, 600s);
        if(r.threw) break;
        if(r.frame) {
            ++frames;
            EXPECT_FALSE(r.timedOut);
        } else {
            EXPECT_TRUE(r.timedOut);  // the link fell while this read waited
        }
    }
    ASSERT_TRUE(r.threw);
    EXPECT_EQ(r.what,
              "Communication exception - possible device error/misconfiguration. Original message 'Couldn't read data from stream: 'video' "
              "(X_LINK_ERROR)'");
    EXPECT_LE(frames, 2);
}

TEST_F(Stream, ObserversSeeMessagesAsTheyEnterAndLeaveTheHost) {
    Echo echo;
    std::atomic<int> outputs{0}, inputs{0};
    lirra::sim::observeOutputs([&](const std::string& stream, const std::shared_ptr<dai::ADatatype>& message) {
        // Called before the queue takes the message.
        if(stream == "echo" && message && !echo.out->has()) ++outputs;
    });
    lirra::sim::observeInputs([&](const std::string& stream) {
        if(stream == "in") ++inputs;
    });
    echo.in->send(dai::CameraControl());  // the writer delivers it, the reader queues the echo
    ASSERT_TRUE(simtest::eventually([&] { return echo.out->has(); }));
    EXPECT_EQ(inputs, 1);
    EXPECT_EQ(outputs, 1);
    lirra::sim::observeOutputs(nullptr);
    lirra::sim::observeInputs(nullptr);
    ASSERT_NE(echo.out->tryGet(), nullptr);
    echo.in->send(dai::CameraControl());
    ASSERT_TRUE(simtest::eventually([&] { return echo.out->has(); }));
    EXPECT_EQ(inputs, 1);
    EXPECT_EQ(outputs, 1);
}

// --- Frames ------------------------------------------------------------------

TEST_F(Stream, FramesAreNv12AtTheIspScaledSize) {
    const struct {
        int num, den;
        unsigned w, h;
    } cases[] = {{0, 0, 3840, 2160}, {1, 2, 1920, 1080}, {1, 3, 1280, 720}, {2, 3, 2560, 1440}, {1, 7, 550, 310}, {3, 11, 1048, 590}};
    for(const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.num) + "/" + std::to_string(c.den));
        simtest::TestPipeline p(30.f, c.num, c.den);
        open(p);
        auto f = nextFrame(video);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->getWidth(), c.w);
        EXPECT_EQ(f->getHeight(), c.h);
        EXPECT_EQ(f->getType(), dai::ImgFrame::Type::NV12);
        EXPECT_EQ(f->getData().size(), static_cast<std::size_t>(c.w) * c.h * 3 / 2);
        auto raw = std::dynamic_pointer_cast<dai::RawImgFrame>(f->getRaw());
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->fb.stride, c.w);
        EXPECT_EQ(raw->fb.p2Offset, c.w * c.h);
        closeAll();
        ASSERT_TRUE(lirra::sim::waitForState("MXA", "booted", 10s));
    }
}

TEST_F(Stream, TimestampsAreHostSteadyClockAndFramesArriveAfterTheLatency) {
    lirra::sim::loadScenario(oneCamera("booted", R"(, "latencyMs": 30)"));
    simtest::TestPipeline p(30.f, 1, 4);
    open(p);
    long long lastSeq = -1;
    for(int i = 0; i < 5; ++i) {
        auto f = nextFrame(video);
        ASSERT_NE(f, nullptr);
        const auto now = std::chrono::steady_clock::now();
        EXPECT_LE(f->getTimestamp(), now);
        // Enqueued no earlier than capture + latency.
        EXPECT_GE(now - f->getTimestamp(), 30ms);
        EXPECT_GT(f->getSequenceNum(), lastSeq);
        lastSeq = f->getSequenceNum();
    }
    EXPECT_GE(lirra::sim::framesProduced("MXA"), 5);
}

// A 1080p NV12 frame takes 82 ms on a high-speed link and 9 ms on
// SuperSpeed: no frame arrives before its capture, the latency and its wire
// time; at 30 fps the high-speed link drops what it cannot carry (about
// 12 fps get through), SuperSpeed carries every frame.
TEST_F(Stream, FramesTakeTheirTimeOnTheLinkWhichDropsWhatItCannotCarry) {
    struct Row {
        const char* speed;
        double bytesPerSecond;
        bool drops;
    };
    for(const Row& row : {Row{"high", 38e6, true}, Row{"super", 355e6, false}}) {
        SCOPED_TRACE(row.speed);
        closeAll();
        lirra::sim::loadScenario(std::string(R"({"timeScale": 0.01, "cameras": [{"mxid": "MXA", "name": "1.1", "state": "booted", "usbSpeed": ")") + row.speed +
                                 R"(", "latencyMs": 5}]})");
        simtest::TestPipeline p(30.f, 1, 2);
        open(p);
        const auto wire = std::chrono::duration<double>(1920.0 * 1080 * 3 / 2 / row.bytesPerSecond);
        int frames = 0;
        ASSERT_TRUE(simtest::eventually([&] {
            while(auto f = video->tryGet<dai::ImgFrame>()) {
                EXPECT_GE(std::chrono::steady_clock::now() - f->getTimestamp(), 5ms + wire);
                ++frames;
            }
            return frames >= 6 && (!row.drops || lirra::sim::framesDroppedOnLink("MXA") >= 3);
        }));
        if(!row.drops) {
            EXPECT_EQ(lirra::sim::framesDroppedOnLink("MXA"), 0);
        }
    }
}

// The simulated encoder makes MJPEG on its bitstream output; any other
// profile, or its EncodedFrame output, keeps the pipeline from starting.
TEST_F(Stream, EncodersTheCameraDoesNotSimulateAreRefusedAtPipelineStart) {
    struct Row {
        dai::VideoEncoderProperties::Profile profile;
        bool linkOut;
        const char* error;
    };
    using Profile = dai::VideoEncoderProperties::Profile;
    for(const Row& row : {Row{Profile::H264_MAIN, false, "VideoEncoder: profile 2 is not simulated (MJPEG only)"},
                          Row{Profile::MJPEG, true, "VideoEncoder: the 'out' output is not simulated (link 'bitstream')"}}) {
        dai::Pipeline pipeline;
        auto camera = pipeline.create<dai::node::ColorCamera>();
        auto encoder = pipeline.create<dai::node::VideoEncoder>();
        encoder->setDefaultProfilePreset(30, row.profile);
        auto out = pipeline.create<dai::node::XLinkOut>();
        out->setStreamName("video");
        camera->video.link(encoder->input);
        (row.linkOut ? encoder->out : encoder->bitstream).link(out->input);
        auto devs = dai::XLinkConnection::getAllConnectedDevices(X_LINK_BOOTED, true, X_LINK_MYRIAD_X);
        ASSERT_EQ(devs.size(), 1u);
        EXPECT_EQ(messageOf([&] { dai::Device device(pipeline, devs[0], dai::UsbSpeed::SUPER_PLUS); }), row.error);
        ASSERT_TRUE(lirra::sim::waitForState("MXA", "booted", 10s));
    }
    simtest::TestPipeline mjpeg(30.f, 1, 2, dai::CameraImageOrientation::NORMAL, true);
    EXPECT_EQ(lirra::sim::describePipeline(mjpeg.pipeline).mjpegQuality, 95);
    EXPECT_EQ(lirra::sim::describePipeline(mjpeg.pipeline).videoStream, "video");
    EXPECT_EQ(lirra::sim::describePipeline(simtest::TestPipeline().pipeline).mjpegQuality, -1);
}

TEST_F(Stream, PictureShowsBarsRampMarkerAndCounter) {
    simtest::TestPipeline p(30.f, 1, 4);  // 960 x 540
    open(p);
    auto a = nextFrame(video);
    ASSERT_NE(a, nullptr);
    // Bars: white, yellow, cyan, green, magenta, red, blue, black.
    const int expected[8] = {235, 210, 170, 145, 106, 81, 41, 16};
    for(int i = 0; i < 8; ++i) EXPECT_EQ(barLuma(*a, i), expected[i]) << "bar " << i;
    EXPECT_EQ(chromaAt(*a, 960 * 5 / 8 + 60, 270), (std::pair<int, int>{90, 240}));  // red
    // Ramp band: dark at the left, bright at the right.
    const int rampY = 540 - 12;
    EXPECT_LT(lumaAt(*a, 2, rampY), 30);
    EXPECT_GT(lumaAt(*a, 957, rampY), 220);
    // The marker moves and the counter changes between frames.
    std::shared_ptr<dai::ImgFrame> b;
    while((b = nextFrame(video)) && b->getSequenceNum() < a->getSequenceNum() + 2) {
    }
    ASSERT_NE(b, nullptr);
    const int bandTop = 540 * 3 / 4, bandBottom = 540;
    int differing = 0, counterDiff = 0;
    for(int y = bandTop; y < bandBottom; ++y) {
        for(int x = 0; x < 960; ++x) differing += lumaAt(*a, x, y) != lumaAt(*b, x, y);
    }
    for(int y = 0; y < 80; ++y) {
        for(int x = 0; x < 300; ++x) counterDiff += lumaAt(*a, x, y) != lumaAt(*b, x, y);
    }
    EXPECT_GT(differing, 0);
    EXPECT_GT(counterDiff, 0);
}

TEST_F(Stream, OrientationIsApplied) {
    const struct {
        dai::CameraImageOrientation o;
        bool mirrored;
        bool flipped;
    } cases[] = {{dai::CameraImageOrientation::NORMAL, false, false},
                 {dai::CameraImageOrientation::HORIZONTAL_MIRROR, true, false},
                 {dai::CameraImageOrientation::VERTICAL_FLIP, false, true},
                 {dai::CameraImageOrientation::ROTATE_180_DEG, true, true}};
    const int expected[8] = {235, 210, 170, 145, 106, 81, 41, 16};
    for(const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.o));
        simtest::TestPipeline p(30.f, 1, 4, c.o);
        open(p);
        auto f = nextFrame(video);
        ASSERT_NE(f, nullptr);
        for(int i = 0; i < 8; ++i) EXPECT_EQ(barLuma(*f, i, c.flipped), expected[c.mirrored ? 7 - i : i]) << "bar " << i;
        // The ramp band is at the bottom, or at the top when flipped.
        const int rampY = c.flipped ? 12 : 540 - 12;
        const int left = lumaAt(*f, 2, rampY), right = lumaAt(*f, 957, rampY);
        if(c.mirrored) {
            EXPECT_GT(left, right);
        } else {
            EXPECT_LT(left, right);
        }
        closeAll();
        ASSERT_TRUE(lirra::sim::waitForState("MXA", "booted", 10s));
    }
}

TEST_F(Stream, BrightnessContrastAndSaturationAreVisible) {
    simtest::TestPipeline p(30.f, 1, 4);
    open(p);
    auto base = nextFrame(video);
    ASSERT_NE(base, nullptr);
    dai::CameraControl bright;
    bright.setBrightness(10);
    auto b = frameAfter(bright);
    ASSERT_NE(b, nullptr);
    for(int i = 1; i < 8; ++i) EXPECT_GT(barLuma(*b, i), barLuma(*base, i)) << i;

    dai::CameraControl flat;
    flat.setBrightness(0).setContrast(-10);
    auto c = frameAfter(flat);
    ASSERT_NE(c, nullptr);
    EXPECT_LT(barLuma(*c, 0) - barLuma(*c, 7), barLuma(*base, 0) - barLuma(*base, 7));

    dai::CameraControl gray;
    gray.setContrast(0).setSaturation(-10);
    auto g = frameAfter(gray);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(chromaAt(*g, 960 * 5 / 8 + 60, 270), (std::pair<int, int>{128, 128}));
    EXPECT_EQ(barLuma(*g, 5), barLuma(*base, 5));
}

TEST_F(Stream, SensorMetadataFollowsTheControls) {
    simtest::TestPipeline p(30.f, 1, 4);
    open(p);
    auto f = nextFrame(video);
    ASSERT_NE(f, nullptr);
    // The automatic modes start where the fixed scene needs them, so the
    // first frame already reports the settled values.
    EXPECT_EQ(f->getExposureTime(), std::chrono::microseconds(20000));
    EXPECT_EQ(f->getSensitivity(), 400);
    EXPECT_EQ(f->getLensPosition(), 150);
    EXPECT_EQ(f->getColorTemperature(), 5000);

    dai::CameraControl manual;
    manual.setManualExposure(12345, 800).setManualFocus(42).setManualWhiteBalance(3300);
    f = frameAfter(manual);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->getExposureTime(), std::chrono::microseconds(12345));
    EXPECT_EQ(f->getSensitivity(), 800);
    EXPECT_EQ(f->getLensPosition(), 42);
    EXPECT_EQ(f->getColorTemperature(), 3300);

    // After an autofocus trigger the lens settles on a new position within
    // the lens range over a few frames.
    dai::CameraControl af;
    af.setAutoFocusMode(dai::CameraControl::AutoFocusMode::AUTO).setAutoFocusLensRange(50, 200).setAutoFocusTrigger();
    f = frameAfter(af);
    ASSERT_NE(f, nullptr);
    std::vector<int> positions{f->getLensPosition()};
    for(int i = 0; i < 10; ++i) {
        auto n = nextFrame(video);
        ASSERT_NE(n, nullptr);
        positions.push_back(n->getLensPosition());
    }
    const int settled = positions.back();
    EXPECT_EQ(settled, 150);  // the scene's focus, inside the lens range
    EXPECT_EQ(positions[positions.size() - 2], settled);
    EXPECT_NE(positions.front(), settled);  // it moved over several frames

    dai::CameraControl autoExp;
    autoExp.setAutoExposureEnable().setAutoExposureCompensation(0).setAutoExposureLock(false);
    f = frameAfter(autoExp);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->getExposureTime(), std::chrono::microseconds(12345));
}

// --- Journal -----------------------------------------------------------------

TEST_F(Stream, JournalKeepsEveryMessageAndCommandInOrder) {
    simtest::TestPipeline p(30.f, 1, 4);
    open(p);
    dai::CameraControl first;
    first.setAutoExposureEnable()
        .setAutoExposureCompensation(0)
        .setAutoExposureLock(false)
        .setAutoFocusMode(dai::CameraControl::AutoFocusMode::CONTINUOUS_VIDEO)
        .setAutoWhiteBalanceMode(dai::CameraControl::AutoWhiteBalanceMode::AUTO)
        .setAutoWhiteBalanceLock(false)
        .setAntiBandingMode(dai::CameraControl::AntiBandingMode::OFF)
        .setSharpness(0)
        .setLumaDenoise(0)
        .setChromaDenoise(0)
        .setBrightness(0)
        .setContrast(0)
        .setSaturation(0);
    control->send(first);
    dai::CameraControl region;
    region.setAutoFocusMode(dai::CameraControl::AutoFocusMode::AUTO)
        .setAutoFocusLensRange(50, 200)
        .setAutoFocusRegion(25, 12, 50, 25)
        .setAutoExposureRegion(25, 12, 50, 25)
        .setAutoFocusTrigger();
    control->send(std::make_shared<dai::CameraControl>(region));
    dai::CameraControl manual;
    manual.setManualExposure(std::chrono::microseconds(1), 100).setManualFocus(static_cast<uint8_t>(255)).setManualWhiteBalance(12000);
    control->send(manual, 100ms);

    const std::vector<ControlMessage> expected = {
        {{"setAutoExposureEnable", {}},
         {"setAutoExposureCompensation", {0}},
         {"setAutoExposureLock", {0}},
         {"setAutoFocusMode", {3}},
         {"setAutoWhiteBalanceMode", {1}},
         {"setAutoWhiteBalanceLock", {0}},
         {"setAntiBandingMode", {0}},
         {"setSharpness", {0}},
         {"setLumaDenoise", {0}},
         {"setChromaDenoise", {0}},
         {"setBrightness", {0}},
         {"setContrast", {0}},
         {"setSaturation", {0}}},
        {{"setAutoFocusMode", {1}},
         {"setAutoFocusLensRange", {50, 200}},
         {"setAutoFocusRegion", {25, 12, 50, 25}},
         {"setAutoExposureRegion", {25, 12, 50, 25}},
         {"setAutoFocusTrigger", {}}},
        {{"setManualExposure", {1, 100}}, {"setManualFocus", {255}}, {"setManualWhiteBalance", {12000}}},
    };
    EXPECT_EQ(lirra::sim::controlJournal("MXA"), expected);
    lirra::sim::clearJournal("MXA");
    EXPECT_TRUE(lirra::sim::controlJournal("MXA").empty());
    EXPECT_TRUE(lirra::sim::controlJournal("nobody").empty());
}

TEST_F(Stream, ConcurrentSendersAreAllJournaled) {
    simtest::TestPipeline p(30.f, 1, 4);
    open(p);
    std::vector<std::thread> senders;
    for(int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for(int i = 0; i < 25; ++i) {
                dai::CameraControl c;
                c.setSharpness(t).setBrightness(i);
                control->send(c);
            }
        });
    }
    for(auto& s : senders) s.join();
    const auto journal = lirra::sim::controlJournal("MXA");
    ASSERT_EQ(journal.size(), 100u);
    int lastPerSender[4] = {-1, -1, -1, -1};
    for(const auto& m : journal) {
        ASSERT_EQ(m.size(), 2u);
        const int t = static_cast<int>(m[0].args.at(0));
        EXPECT_EQ(m[1].args.at(0), lastPerSender[t] + 1);
        lastPerSender[t] = static_cast<int>(m[1].args.at(0));
    }
}

// --- Link faults ---------------------------------------------------------------

TEST_F(Stream, LinkLostAfterFrames) {
    lirra::sim::loadScenario(oneCamera("booted", R"(, "faults": {"lostAfterFrames": 3})"));
    simtest::TestPipeline p(30.f, 1, 4);
    open(p);
    video->setMaxSize(8);  // keep every frame
    std::string error;
    int frames = 0;
    ASSERT_TRUE(simtest::eventually([&] {
        try {
            while(video->tryGet<dai::ImgFrame>()) ++frames;
        } catch(const std::runtime_error& e) {
            error = e.what();
            return true;
        }
        return false;
    }));
    EXPECT_EQ(error,
              "Communication exception - possible device error/misconfiguration. Original message 'Couldn't read data from stream: 'video' "
              "(X_LINK_ERROR)'");
    EXPECT_LE(frames, 3);
    // The control stream's writer finds the link gone at its next write: the
    // send that hands it a message still returns, the ones after it throw.
    std::string sendError;
    ASSERT_TRUE(simtest::eventually([&] {
        sendError = messageOf([&] { control->send(dai::CameraControl()); });
        return sendError != "<no exception>";
    }));
    EXPECT_EQ(sendError,
              "Communication exception - possible device error/misconfiguration. Original message 'Couldn't write data to stream: 'control' "
              "(X_LINK_ERROR)'");
    EXPECT_TRUE(simtest::eventually([] { return lirra::sim::liveCounts().threads == 0; }));
    device->close();  // still closes cleanly
    try {
        video->tryGet<dai::ImgFrame>();
    } catch(const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), error);  // the first closing reason stays
    }
}

TEST_F(Stream, SendsFailAfterTheConfiguredCount) {
    lirra::sim::loadScenario(oneCamera("booted", R"(, "faults": {"sendFailsAfter": 2})"));
    simtest::TestPipeline p(30.f, 1, 4);
    open(p);
    dai::CameraControl c;
    c.setBrightness(1);
    // The third write fails on the writer thread; the send that queued it
    // has returned by then, so it is a later send that throws.
    control->send(c);
    control->send(c);
    std::string msg;
    int sends = 2;
    ASSERT_TRUE(simtest::eventually([&] {
        msg = messageOf([&] { control->send(c); });
        if(msg == "<no exception>") ++sends;
        return msg != "<no exception>";
    }));
    EXPECT_GE(sends, 3);
    EXPECT_NE(msg.find("Couldn't write data to stream: 'control'"), std::string::npos) << msg;
    EXPECT_EQ(lirra::sim::controlJournal("MXA").size(), 2u);
    EXPECT_NE(nextFrame(video), nullptr);  // frames keep coming
}

// The queues' threads, as depthai-core 2.x has them: each output queue's
// reader thread reads its stream with no timeout, queues what it read and
// calls the callbacks; close() joins that reader, so it returns only with
// the next packet or when the connection closes; Device::close() closes the
// connection before its queues. Each input queue's writer thread drains a
// bounded queue; send() blocks while it is full and throws once the queue
// closed.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "SimTestSupport.hpp"

using namespace std::chrono_literals;
using simtest::messageOf;
using simtest::oneCamera;

namespace {

class Queues : public ::testing::Test {
 protected:
    void SetUp() override { unsetenv("LIRRA_SIM_SCENARIO"); }
    void TearDown() override {
        video.reset();
        control.reset();
        device.reset();
        EXPECT_TRUE(simtest::eventually([] {
            const auto c = lirra::sim::liveCounts();
            return c.deviceConnections == 0 && c.queues == 0 && c.threads == 0;
        }));
        lirra::sim::reset();
    }

    void openCamera(const std::string& faults = "") {
        lirra::sim::loadScenario(oneCamera("booted", faults.empty() ? "" : R"(, "faults": )" + faults));
        simtest::TestPipeline p(60.f, 1, 8);
        device = std::make_unique<dai::Device>(p.pipeline, simtest::only(X_LINK_BOOTED), dai::UsbSpeed::SUPER_PLUS);
        video = device->getOutputQueue("video", 1, false);
        control = device->getInputQueue("control");
    }

    // Runs f on a thread of its own; done() tells whether it returned.
    struct Background {
        std::atomic<bool> finished{false};
        std::thread thread;
        template <class F>
        explicit Background(F f)
            : thread([this, f] {
                  f();
                  finished = true;
              }) {}
        ~Background() {
            if(thread.joinable()) thread.join();
        }
        bool done() const { return finished; }
    };

    // True when `b` is still running after a while. A busy machine only
    // makes a blocked call look more blocked, never less.
    static bool stillBlocked(const Background& b) {
        std::this_thread::sleep_for(300ms);
        return !b.done();
    }

    std::unique_ptr<dai::Device> device;
    std::shared_ptr<dai::DataOutputQueue> video;
    std::shared_ptr<dai::DataInputQueue> control;
};

int framesRead(dai::DataOutputQueue& q) {
    int n = 0;
    while(q.tryGet<dai::ImgFrame>()) ++n;
    return n;
}

}  // namespace

TEST_F(Queues, CloseOnAStalledCameraWaitsUntilTheConnectionCloses) {
    // After two frames the sensor sends nothing while the link stays up:
    // the reader sits in its read, and close() joins it.
    openCamera(R"({"stallsAfterFrames": 2})");
    video->setMaxSize(4);  // keep both frames: once they are read, the reader waits
    int frames = 0;
    ASSERT_TRUE(simtest::eventually([&] {
        frames += framesRead(*video);
        return frames == 2;
    }));
    Background closer([&] { video->close(); });
    EXPECT_TRUE(stillBlocked(closer));
    EXPECT_TRUE(video->isClosed());  // marked closed at once, joined later

    // Closing the device closes the connection first, which ends the read.
    Background deviceClose([&] { device->close(); });
    EXPECT_TRUE(simtest::eventually([&] { return closer.done() && deviceClose.done(); }, 20s));
    EXPECT_EQ(messageOf([&] { video->tryGet<dai::ImgFrame>(); }), "");
}

TEST_F(Queues, DeviceCloseOnAStalledCameraDoesNotWaitForAPacket) {
    openCamera(R"({"stallsAfterFrames": 1})");
    ASSERT_TRUE(simtest::eventually([] { return lirra::sim::framesProduced("MXA") >= 1; }));
    Background deviceClose([&] { device->close(); });
    EXPECT_TRUE(simtest::eventually([&] { return deviceClose.done(); }, 20s));
    EXPECT_TRUE(video->isClosed());
    EXPECT_TRUE(control->isClosed());
}

TEST_F(Queues, CallbacksRunOnTheReaderThreadOncePerMessageInOrder) {
    openCamera();
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::vector<std::int64_t> sequence;
    std::atomic<int> plainCalls{0};
    video->addCallback([&](std::string name, std::shared_ptr<dai::ADatatype> msg) {
        EXPECT_EQ(name, "video");
        auto frame = std::dynamic_pointer_cast<dai::ImgFrame>(msg);
        ASSERT_NE(frame, nullptr);
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(std::this_thread::get_id());
        sequence.push_back(frame->getSequenceNum());
    });
    // A callback that throws is passed over; the others still run.
    video->addCallback([]() { throw std::runtime_error("callback fails"); });
    const auto plain = video->addCallback([&]() { ++plainCalls; });
    ASSERT_TRUE(simtest::eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return sequence.size() >= 6;
    }));
    EXPECT_TRUE(video->removeCallback(plain));
    EXPECT_FALSE(video->removeCallback(plain));
    const int plainAfterRemoval = plainCalls;
    ASSERT_TRUE(simtest::eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return sequence.size() >= 9;
    }));
    EXPECT_EQ(plainCalls, plainAfterRemoval);

    std::lock_guard<std::mutex> lock(mutex);
    for(std::size_t i = 0; i < threads.size(); ++i) {
        EXPECT_NE(threads[i], std::this_thread::get_id());
        EXPECT_EQ(threads[i], threads[0]) << "call " << i;  // one reader thread
        if(i > 0) {
            EXPECT_GT(sequence[i], sequence[i - 1]) << "call " << i;
        }
    }
}

TEST_F(Queues, InputQueueSendBlocksWhileFullAndThrowsOnceClosed) {
    // XLinkIn straight to XLinkOut: while nobody reads the blocking "echo"
    // queue its reader is held back, the stream fills, the writer waits and
    // finally the input queue is full.
    lirra::sim::loadScenario(oneCamera("booted"));
    dai::Pipeline pipeline;
    auto xin = pipeline.create<dai::node::XLinkIn>();
    xin->setStreamName("in");
    auto xout = pipeline.create<dai::node::XLinkOut>();
    xout->setStreamName("echo");
    xin->out.link(xout->input);
    device = std::make_unique<dai::Device>(pipeline, simtest::only(X_LINK_BOOTED), dai::UsbSpeed::SUPER_PLUS);
    auto echo = device->getOutputQueue("echo", 1, true);
    auto in = device->getInputQueue("in");
    EXPECT_EQ(in->getMaxSize(), 16u);
    EXPECT_TRUE(in->getBlocking());

    int accepted = 0;
    while(accepted < 200 && in->send(dai::Buffer(), 50ms)) ++accepted;
    EXPECT_LT(accepted, 200) << "the input queue never filled";
    EXPECT_GE(accepted, 16);  // at least the queue itself

    // Full: a send waits until a message moves on.
    std::string firstOutcome = "not returned";
    Background blockedSend([&] { firstOutcome = messageOf([&] { in->send(dai::Buffer()); }); });
    EXPECT_TRUE(stillBlocked(blockedSend));
    // Reading one message makes room along the whole chain.
    ASSERT_NE(echo->get<dai::Buffer>(), nullptr);
    ASSERT_TRUE(simtest::eventually([&] { return blockedSend.done(); }));
    EXPECT_EQ(firstOutcome, "<no exception>");  // it went through

    // Full again: a send that is still waiting when the queue closes throws.
    std::string secondOutcome;
    Background secondSend([&] { secondOutcome = messageOf([&] { in->send(dai::Buffer()); }); });
    EXPECT_TRUE(stillBlocked(secondSend));
    device->close();
    ASSERT_TRUE(simtest::eventually([&] { return secondSend.done(); }));
    EXPECT_EQ(secondOutcome, "Underlying queue destructed");
    EXPECT_TRUE(in->isClosed());
    // Later sends throw the closing text (the writer's failed write, when
    // the connection closed under it).
    EXPECT_THROW(in->send(dai::Buffer()), std::runtime_error);
    echo.reset();
    in.reset();
}

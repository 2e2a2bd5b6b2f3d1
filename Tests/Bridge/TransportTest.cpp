// The link's transport, through the exported functions on the simulated
// bus: a camera on a high-speed link streams MJPEG that the library
// decodes into NV12 of the asked size (within 35 dB of the camera's
// picture, delivered as raw frames are), LIRRA_TRANSPORT=raw keeps NV12 at
// what the link carries, and a SuperSpeed camera or a stream the link
// carries gets the raw pipeline and boot log unchanged. The choice itself
// as a table.
#include "LirraBridge.h"
#include "SessionSupport.hpp"
#include "Transport.hpp"
#include "../Support/Psnr.hpp"

#include <lirra/camera/Renderer.hpp>
#include <lirra/sim/Simulator.hpp>

#include <depthai/depthai.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using lirra::test::psnr;

using lirra::Transport;
using lirra::TransportSetting;
using lirra::test::BootLogCollector;
using lirra::test::camera;
using lirra::test::scenario;
using lirra::test::waitUntil;

// The middle dot is spelled as its two UTF-8 bytes. graphNodes splits on this separator and the
// expected log lines are built with it, so both sides change together.
const std::string kDot = " \xC2\xB7 ";

// The node names of a "pipeline graph: " line, sorted (the line follows
// the schema's node table, which has no order).
std::vector<std::string> graphNodes(const std::string& text) {
    std::vector<std::string> names;
    const std::string prefix = "pipeline graph: ";
    // rfind with position 0 can only match at the very start, so this is a starts-with test.
    // Callers read the empty result as "not a graph line".
    if (text.rfind(prefix, 0) != 0) return names;
    std::string rest = text.substr(prefix.size());
    // Each round takes the name before the next separator and keeps what follows. For "A · B · C"
    // the loop pushes A and B and leaves "C".
    for (std::size_t at; (at = rest.find(kDot)) != std::string::npos; rest = rest.substr(at + kDot.size()))
        names.push_back(rest.substr(0, at));
    // The last name has no separator after it, so it is added here. A graph line therefore yields
    // at least one entry and cannot be mistaken for another line.
    names.push_back(rest);
    std::sort(names.begin(), names.end());
    return names;
}

// Both lists must stay in sorted order, because graphNodes sorts its names and the vectors are
// compared element by element.
const std::vector<std::string> kRawGraph = {"ColorCamera", "XLinkIn", "XLinkOut"};
const std::vector<std::string> kMjpegGraph = {"ColorCamera", "VideoEncoder", "XLinkIn", "XLinkOut"};

TEST(Transport, ChosenByTheLinkTheSizeAndTheRate) {
    struct Row {
        std::int32_t speed;
        std::int32_t width, height;
        double fps;
        TransportSetting setting;
        Transport transport;
        bool line;
    };
    // NV12 takes 1.5 bytes a pixel. At speed 3 the link carries about 35.0 MB/s: 1280x720 needs
    // 41.5 MB/s at 30 fps but 27.6 at 20 fps, so only the rate flips the choice, and 640x360 at 30
    // fps needs 10.4. The last column is true where the link falls short, even if the setting then
    // forces raw.
    const Row rows[] = {
        {3, 1920, 1080, 30, TransportSetting::Auto, Transport::Mjpeg, true},
        {3, 1280, 720, 30, TransportSetting::Auto, Transport::Mjpeg, true},  // 41.5 MB/s
        {3, 1280, 720, 20, TransportSetting::Auto, Transport::RawNv12, false},
        {3, 640, 360, 30, TransportSetting::Auto, Transport::RawNv12, false},
        {3, 1920, 1080, 30, TransportSetting::Raw, Transport::RawNv12, true},
        {2, 640, 360, 30, TransportSetting::Auto, Transport::Mjpeg, true},  // full speed: 1 MB/s
        {4, 3840, 2160, 30, TransportSetting::Auto, Transport::RawNv12, false},
        {5, 3840, 2160, 42, TransportSetting::Auto, Transport::RawNv12, false},
        {0, 3840, 2160, 30, TransportSetting::Auto, Transport::RawNv12, false},  // unknown: no USB 2 link
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.speed) + " " + std::to_string(row.width) + "x" + std::to_string(row.height));
        const auto choice = lirra::chooseTransport(row.speed, row.width, row.height, row.fps, row.setting);
        EXPECT_EQ(choice.transport, row.transport);
        // The table checks only whether there is a log line; the exact wording is compared below
        // for one case of each setting.
        EXPECT_EQ(!choice.logLine.empty(), row.line);
    }
    EXPECT_EQ(lirra::chooseTransport(3, 1920, 1080, 30, TransportSetting::Auto).logLine,
              "USB link: High Speed (480 Mbps) carries about 35.0 MB/s, 1920x1080 NV12 at 30 fps needs 93.3 MB/s" +
                  kDot + "transport: MJPEG from the camera, decoded to NV12 on the host");
    // The 11 fps is the share of the rate that fits: 30 * 35.0 / 93.3 = 11.25.
    EXPECT_EQ(lirra::chooseTransport(3, 1920, 1080, 30, TransportSetting::Raw).logLine,
              "USB link: High Speed (480 Mbps) carries about 35.0 MB/s, 1920x1080 NV12 at 30 fps needs 93.3 MB/s" +
                  kDot + "transport: raw NV12 (LIRRA_TRANSPORT=raw), about 11 fps");
    EXPECT_EQ(lirra::parseTransportSetting("raw"), TransportSetting::Raw);
    // Only the exact lower-case "raw" selects raw. Other text, the empty string and a null pointer
    // fall back to Auto.
    for (const char* text : {"auto", "", "RAW", "mjpeg"})
        EXPECT_EQ(lirra::parseTransportSetting(text), TransportSetting::Auto) << text;
    EXPECT_EQ(lirra::parseTransportSetting(nullptr), TransportSetting::Auto);
}

// What the camera sent, by capture time: the frame's sequence and settings.
struct Sent {
    long long sequence = 0;
    dai::RawImgFrame::Type type = dai::RawImgFrame::Type::NV12;
    lirra::camera::PictureSettings settings;
};

// One delivered frame, copied in the callback.
struct Delivered {
    std::int64_t captureNs = 0;
    std::int32_t width = 0, height = 0, yStride = 0, uvStride = 0;
    bool chromaFollowsLuma = false;
    std::vector<std::uint8_t> nv12;
};

// Runs one simulated camera and keeps two records of its frames: the simulator's observer fills
// sent, the library's callback fills delivered, and sentFor pairs them by capture time. The mutex
// guards both records and the frame count.
class TransportSession : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before a test opens the camera, so the first frames are recorded too. Messages
        // of other streams, or that are not image frames, are skipped.
        lirra::sim::observeOutputs([this](const std::string& stream, const std::shared_ptr<dai::ADatatype>& message) {
            auto frame = std::dynamic_pointer_cast<dai::ImgFrame>(message);
            if (stream != "video" || !frame) return;
            Sent s;
            s.sequence = frame->getSequenceNum();
            s.type = frame->getType();
            s.settings.width = static_cast<int>(frame->getWidth());
            s.settings.height = static_cast<int>(frame->getHeight());
            s.settings.exposureUs = static_cast<int>(frame->getExposureTime().count());
            s.settings.iso = frame->getSensitivity();
            s.settings.lensPosition = frame->getLensPosition();
            s.settings.whiteBalanceK = frame->getColorTemperature();
            // The capture time in nanoseconds is the map key, the same quantity onFrame rebuilds
            // from the delivery timestamp and the latency.
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(frame->getTimestamp().time_since_epoch());
            std::lock_guard<std::mutex> lock(mutex);
            sent[ns.count()] = s;
        });
    }
    void TearDown() override {
        // The handle is null if the open failed or the test closed the camera itself.
        if (handle != nullptr) lirra_close(handle);
        // The observer captured this, so it has to go before the fixture is destroyed. The
        // transport setting also outlives the fixture and is put back to Auto, or the next test
        // would inherit raw.
        lirra::sim::observeOutputs({});
        lirra::setTransportSettingForTesting(TransportSetting::Auto);
        lirra::sim::reset();
    }

    static void onFrame(const std::uint8_t* y, std::int32_t ys, const std::uint8_t* uv, std::int32_t uvs,
                        std::int32_t w, std::int32_t h, std::int64_t timestampNs, void* user, double latencyMs) {
        // The exported API takes a plain function pointer, so the fixture travels through the user
        // argument given to lirra_open.
        auto* self = static_cast<TransportSession*>(user);
        Delivered d;
        // Delivery time minus latency gives the capture time: 41.6 ms is 41,600,000 ns. The trip
        // through a double in milliseconds can lose a little, which is why sentFor allows a
        // tolerance.
        d.captureNs = timestampNs - static_cast<std::int64_t>(std::llround(latencyMs * 1e6));
        d.width = w;
        d.height = h;
        d.yStride = ys;
        d.uvStride = uvs;
        // True when the chroma plane starts right after width * height luma bytes, the layout in
        // which one run of width * height * 3 / 2 bytes holds the whole picture.
        d.chromaFollowsLuma = uv == y + static_cast<std::size_t>(w) * h;
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->frames;
        // Every frame is counted but only the sixth to eighth are stored, which bounds the
        // copying: one 1920x1080 picture is 3,110,400 bytes.
        if (self->delivered.size() < 3 && self->frames > 5) {
            d.nv12.assign(y, y + static_cast<std::size_t>(w) * h * 3 / 2);
            self->delivered.push_back(std::move(d));
        }
    }

    void open(const char* speed, int ispDenominator) {
        // The speed goes into the camera's JSON as an extra field, for example "usbSpeed":"high".
        lirra::sim::loadScenario(
            scenario({camera("TRANSPORT1", "unbooted", std::string(R"("usbSpeed":")") + speed + "\"")}));
        lirra_open_options options = lirra::test::smallFrames();
        options.isp_scale_denominator = ispDenominator;
        handle = lirra_open("TRANSPORT1", &options, &TransportSession::onFrame, this);
        ASSERT_NE(handle, nullptr) << lirra_last_error();
    }

    int frameCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }

    // What the camera sent for a delivered frame (matched by capture time).
    std::optional<Sent> sentFor(const Delivered& d) {
        std::lock_guard<std::mutex> lock(mutex);
        // Takes the first frame from 1000 ns before the wanted time and rejects it if it lies more
        // than 1000 ns after. Frames at 30 fps are some 33 ms apart, so the window cannot hold two
        // of them.
        auto it = sent.lower_bound(d.captureNs - 1000);
        if (it == sent.end() || std::llabs(it->first - d.captureNs) > 1000) return std::nullopt;
        return it->second;
    }

    // A test that closes the camera itself must set this to null, or TearDown closes it a second
    // time.
    LirraDeviceHandle* handle = nullptr;
    std::mutex mutex;
    std::map<std::int64_t, Sent> sent;  // by capture time, ns
    std::vector<Delivered> delivered;
    int frames = 0;
};

TEST_F(TransportSession, AHighSpeedCameraSendsMjpegAndTheHostGetsNv12OfTheAskedSize) {
    // Created before the open so that the lines logged during it are collected.
    BootLogCollector log;
    open("high", 2);  // 1920x1080 at 30 fps: 93 MB/s of NV12
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return delivered.size() == 3;
    }));
    const auto texts = log.texts();
    // The raw-NV12 graph before the boot; once the link is known, why it
    // cannot carry the NV12 and the graph that runs instead.
    std::vector<std::string> graphs;
    for (const std::string& text : texts)
        if (!graphNodes(text).empty()) graphs.push_back(text);
    // Fatal on purpose: graphs[0] and graphs[1] are read next.
    ASSERT_EQ(graphs.size(), 2u);
    EXPECT_EQ(graphNodes(graphs[0]), kRawGraph);
    EXPECT_EQ(graphNodes(graphs[1]), kMjpegGraph);
    // These are prefixes, in the order they must appear. The last one ends at the separator, so
    // the rest of that line is left open.
    const std::vector<std::string> expected = {
        graphs[0],
        lirra::chooseTransport(3, 1920, 1080, 30, TransportSetting::Auto).logLine,
        graphs[1],
        "XLink handshake ok" + kDot + "High Speed (480 Mbps)",
        "sensor: IMX378" + kDot + "streams open: video (MJPEG, decoded to NV12), control",
        "first frame: 1920x1080 NV12" + kDot,
    };
    std::size_t at = 0;
    // One pass matches the prefixes as a subsequence: at moves on only when the next expected line
    // turns up, and unrelated lines may stand between. A missing or misplaced line leaves at
    // pointing to it for the message below.
    for (const std::string& text : texts)
        if (at < expected.size() && text.rfind(expected[at], 0) == 0) ++at;
    std::string all;
    for (const std::string& text : texts) all += text + "\n";
    EXPECT_EQ(at, expected.size()) << "missing, or out of order: " << (at < expected.size() ? expected[at] : "") << "\n"
                                   << all;
    ASSERT_TRUE(lirra::sim::startedPipeline("TRANSPORT1"));
    EXPECT_EQ(lirra::sim::startedPipeline("TRANSPORT1")->mjpegQuality, 95);

    std::vector<Delivered> frames;
    {
        // Copied under the lock and examined without it: sentFor locks the same non-recursive
        // mutex, and rendering here would otherwise hold up the callbacks.
        std::lock_guard<std::mutex> lock(mutex);
        frames = delivered;
    }
    lirra::camera::FrameRenderer renderer;
    for (const Delivered& d : frames) {
        EXPECT_EQ(d.width, 1920);
        EXPECT_EQ(d.height, 1080);
        EXPECT_EQ(d.yStride, 1920);
        EXPECT_EQ(d.uvStride, 1920);
        EXPECT_TRUE(d.chromaFollowsLuma);
        const auto s = sentFor(d);
        ASSERT_TRUE(s) << "no frame the camera sent has this capture time";
        // The camera sent an encoded stream while the host received NV12, so the decoding took
        // place in between.
        EXPECT_EQ(s->type, dai::RawImgFrame::Type::BITSTREAM);
        std::vector<std::uint8_t> picture;
        lirra::camera::Canvas canvas;
        // The reference is drawn again from the recorded settings and sequence number, so the
        // camera's own pixels need not be stored.
        renderer.render(s->settings, s->sequence, picture, canvas);
        ASSERT_EQ(picture.size(), d.nv12.size());
        const std::size_t luma = 1920u * 1080u;
        // Luma and chroma are measured apart, since chroma is only a third of the bytes and its
        // errors would be diluted in a joint figure.
        EXPECT_GE(psnr(picture.data(), d.nv12.data(), luma), 35.0) << "luma";
        EXPECT_GE(psnr(picture.data() + luma, d.nv12.data() + luma, luma / 2), 35.0) << "chroma";
    }
    lirra_telemetry t{};
    ASSERT_EQ(lirra_get_telemetry(handle, &t), 1);
    EXPECT_GT(t.latency_ms, 5.0) << "the camera's latency, the link and the decode";
    int width = 0, height = 0, speed = 0;
    lirra_get_info(handle, nullptr, 0, &speed, &width, &height);
    EXPECT_EQ(speed, LIRRA_USB_SPEED_HIGH);
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1080);
    // MJPEG fits the link: the camera drops nothing for want of it.
    EXPECT_TRUE(waitUntil([&] { return frameCount() >= 20; }));
    EXPECT_EQ(lirra::sim::framesDroppedOnLink("TRANSPORT1"), 0);
}

TEST_F(TransportSession, RawKeepsNv12AtWhatTheLinkCarries) {
    // Must come before open, because the transport is chosen while the camera opens.
    lirra::setTransportSettingForTesting(TransportSetting::Raw);
    BootLogCollector log;
    open("high", 2);
    EXPECT_TRUE(log.contains(lirra::chooseTransport(3, 1920, 1080, 30, TransportSetting::Raw).logLine));
    EXPECT_TRUE(log.contains("sensor: IMX378" + kDot + "streams open: video (NV12), control"));
    ASSERT_TRUE(lirra::sim::startedPipeline("TRANSPORT1"));
    EXPECT_EQ(lirra::sim::startedPipeline("TRANSPORT1")->mjpegQuality, -1);
    // At about 11 of 30 frames a second the link must both deliver and drop, so the test waits for
    // three of each.
    ASSERT_TRUE(waitUntil([&] { return frameCount() >= 3 && lirra::sim::framesDroppedOnLink("TRANSPORT1") >= 3; }));
    std::lock_guard<std::mutex> lock(mutex);
    for (const Delivered& d : delivered) {
        EXPECT_EQ(d.width, 1920);
        // Looked up directly rather than through sentFor, which would lock the mutex already held
        // here.
        const auto it = sent.lower_bound(d.captureNs - 1000);
        ASSERT_NE(it, sent.end());
        EXPECT_EQ(it->second.type, dai::RawImgFrame::Type::NV12);
    }
}

// Where the link carries the NV12, nothing changes: the raw pipeline and its
// boot-log lines, raw frames.
TEST_F(TransportSession, ALinkThatCarriesTheNv12KeepsTheRawPipeline) {
    struct Row {
        const char* speed;
        int ispDenominator;
        const char* handshake;
    };
    // The high-speed row fits because of its size: denominator 2 gives 1920x1080, so 8 gives
    // 480x270, about 5.8 MB/s at 30 fps.
    for (const Row& row : {Row{"super", 1, "SuperSpeed (5 Gbps)"}, Row{"super-plus", 2, "SuperSpeed+ (10 Gbps)"},
                           Row{"high", 8, "High Speed (480 Mbps)"}}) {
        SCOPED_TRACE(row.speed);
        BootLogCollector log;
        open(row.speed, row.ispDenominator);
        // A single graph line means the pipeline was not replaced once the link was known; the
        // MJPEG case logs two.
        EXPECT_EQ(log.countStartingWith("pipeline graph: "), 1u);
        for (const std::string& text : log.texts())
            if (!graphNodes(text).empty()) {
                EXPECT_EQ(graphNodes(text), kRawGraph);
            }
        EXPECT_EQ(log.countStartingWith("USB link: "), 0u);
        EXPECT_TRUE(log.contains("XLink handshake ok" + kDot + row.handshake));
        EXPECT_TRUE(log.contains("sensor: IMX378" + kDot + "streams open: video (NV12), control"));
        ASSERT_TRUE(lirra::sim::startedPipeline("TRANSPORT1"));
        EXPECT_EQ(lirra::sim::startedPipeline("TRANSPORT1")->mjpegQuality, -1);
        ASSERT_TRUE(waitUntil([&] { return frameCount() >= 3; }));
        // The rows share one fixture, so each ends by closing the camera and clearing the
        // simulator and the records. A count left over would satisfy the next row's wait before
        // its own frames arrive.
        lirra_close(handle);
        handle = nullptr;
        lirra::sim::reset();
        std::lock_guard<std::mutex> lock(mutex);
        frames = 0;
        delivered.clear();
        sent.clear();
    }
}

}  // namespace

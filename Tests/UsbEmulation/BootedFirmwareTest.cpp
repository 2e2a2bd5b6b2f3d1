// The booted camera's firmware on the XLink wire, driven as depthai-core
// drives it after the firmware upload: the calls of the device's
// construction answered byte for byte, the pipeline read, frames with their
// metadata bounded by the host's releases, control messages applied to the
// camera, the faults of a session, the reset. No USB: the test holds the
// device's lock itself and reads what the firmware has to send.
#include "BootedFirmware.hpp"
#include "HexBytes.hpp"
#include "HostWire.hpp"
#include "NanoRpc.hpp"
#include "NodeProperties.hpp"
#include "StreamMessage.hpp"

#include <lirra/scenario/UsbLink.hpp>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace lirra::usbemu;
using namespace lirra::usbemu::testing;
using Bytes = std::vector<std::uint8_t>;
using Events = std::vector<std::pair<EventHeader, Bytes>>;
// Turns text such as "93 01 02 01" into bytes, so that expected answers can be written as they
// appear on the wire.
constexpr auto hex = lirra::test::hexBytes;

// Polls the condition about once a millisecond for up to 20 seconds. It runs on the test's thread
// with no lock held, so a condition may call Camera's methods, which take the device's lock
// themselves.
bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        // One last look after the deadline: the sleep may have overrun it while the condition came
        // true.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A request is a MessagePack array of four: 1, 1, the function's id and its arguments. Null
// arguments are sent as nil, not left out.
Bytes request(const std::string& name, const nlohmann::json& args) {
    return nlohmann::json::to_msgpack(nlohmann::json::array({1, 1, firmware::rpcFunctionId(name), args}));
}

// The pipeline the library builds: a colour camera (4K sensor), its video
// output on "video", control messages in on "control".
nlohmann::json pipelineSchema(int ispDenominator, double fps, std::int32_t orientation = 0, bool mjpeg = false) {
    firmware::ColorCameraProperties camera;
    camera.fps = static_cast<float>(fps);
    camera.imageOrientation = orientation;
    camera.ispScale = {1, ispDenominator, 1, ispDenominator};
    firmware::XLinkOutProperties out;
    out.streamName = "video";
    firmware::XLinkInProperties in;
    in.streamName = "control";
    const auto node = [](int id, const char* name, const Bytes& properties) {
        return nlohmann::json::array(
            {id, {{"id", id}, {"name", name}, {"ioInfo", nlohmann::json::array()}, {"properties", properties}}});
    };
    const auto link = [](int from, const char* output, int to, const char* input) {
        return nlohmann::json{{"node1Id", from}, {"node1Output", output}, {"node1OutputGroup", ""},
                              {"node2Id", to},   {"node2Input", input},   {"node2InputGroup", ""}};
    };
    nlohmann::json schema = {{"connections", {link(2, "out", 0, "inputControl"), link(0, "video", 1, "in")}},
                             {"globalProperties", nlohmann::json::object()},
                             {"nodes",
                              {node(0, "ColorCamera", firmware::writeColorCameraProperties(camera)),
                               node(1, "XLinkOut", firmware::writeXLinkOutProperties(out)),
                               node(2, "XLinkIn", firmware::writeXLinkInProperties(in))}}};
    if (mjpeg) {
        // The camera's video through an encoder's MJPEG preset at 30 fps.
        firmware::VideoEncoderProperties encoder;
        encoder.profile = static_cast<std::int32_t>(firmware::EncoderProfile::Mjpeg);
        encoder.quality = 95;
        schema["nodes"].push_back(node(3, "VideoEncoder", firmware::writeVideoEncoderProperties(encoder)));
        schema["connections"] = {link(2, "out", 0, "inputControl"), link(0, "video", 3, "in"),
                                 link(3, "bitstream", 1, "in")};
    }
    return schema;
}

// A booted camera with the test in the place of its USB device: the test's
// mutex is the device's lock.
class Camera {
public:
    explicit Camera(BootedCameraSettings settings = {}) : firmware(settings) {
        // The first callback runs the firmware's work under the device's lock and answers false if
        // the work was not run. The second only records the event. Both take a mutex that is not
        // recursive, so neither may be called from inside hostWrote(), which send() and received()
        // guard with the same lock; that is why hostWrote() returns its event.
        firmware.connect(
            [this](const std::function<void()>& work) {
                std::lock_guard<std::mutex> lock(device);
                if (gone) return false;
                work();
                return true;
            },
            [this](FirmwareEvent event) {
                std::lock_guard<std::mutex> lock(device);
                events.push_back(event);
            });
    }
    // No lock is held here, since the firmware's own work takes it through the callback. A second
    // stop() must be harmless: the reset test has already called it by the time this runs.
    ~Camera() { firmware.stop(); }

    FirmwareEvent send(const EventHeader& h, const Bytes& payload = {}) {
        std::lock_guard<std::mutex> lock(device);
        const auto bytes = xlink::encode(h);
        FirmwareEvent event = firmware.hostWrote(bytes.data(), bytes.size());
        if (!payload.empty()) event = firmware.hostWrote(payload.data(), payload.size());
        return event;
    }
    Events received() {
        std::lock_guard<std::mutex> lock(device);
        return deviceSends(firmware);
    }
    // One RPC on stream 0: the write's acknowledgement and release, then
    // the answer's bytes.
    Bytes call(const Bytes& rpc) {
        send(header(nextId++, xlink::kWriteReq, "__rpc_main", 0, static_cast<std::uint32_t>(rpc.size())), rpc);
        const Events events = received();
        EXPECT_EQ(events.size(), 3u);
        if (events.size() != 3) return {};
        EXPECT_EQ(events[0].first.type, xlink::kWriteReq + xlink::kResponseOffset);
        EXPECT_EQ(events[0].first.flags & xlink::kFlagAck, xlink::kFlagAck);
        EXPECT_EQ(events[1].first.type, xlink::kReadRelReq);
        EXPECT_EQ(events[1].first.size, rpc.size());
        EXPECT_EQ(events[2].first.type, xlink::kWriteReq);
        EXPECT_EQ(events[2].first.streamId, 0u);
        return events[2].second;
    }
    void create(const std::string& name, std::uint32_t id, std::uint32_t size) {
        send(header(nextId++, xlink::kCreateStreamReq, name, id, size));
        const Events events = received();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first.type, xlink::kCreateStreamReq + xlink::kResponseOffset);
    }
    // What depthai-core's device construction does, up to a running
    // pipeline.
    void construct(int ispDenominator = 8, double fps = 30, bool mjpeg = false) {
        send(header(nextId++, xlink::kPingReq, "", 0, 0));
        ASSERT_EQ(received().size(), 1u);
        create("__rpc_main", 0, 5242880);
        create("__watchdog", 1, 128);
        EXPECT_EQ(call(request("setLogLevel", {3})), hex("93 01 02 01"));
        create("__timesync", 2, 128);
        create("__log", 3, 128);
        EXPECT_EQ(call(request("setTimesync", {5000, 10, true})), hex("93 01 02 01"));
        EXPECT_EQ(call(request("isPipelineRunning", nullptr)), hex("94 01 02 01 c2"));
        create("control", 4, 5294080);
        create("video", 5, 64);
        EXPECT_EQ(
            call(request("setPipelineSchema", nlohmann::json::array({pipelineSchema(ispDenominator, fps, 0, mjpeg)}))),
            hex("93 01 02 01"));
        EXPECT_EQ(call(request("buildPipeline", nullptr)), hex("94 01 02 01 92 c3 a0"));
        EXPECT_EQ(call(request("startPipeline", nullptr)), hex("93 01 02 01"));
    }
    // The frames sent so far (their packets), each released as the host's
    // reader does unless `release` is false.
    std::vector<Bytes> frames(bool release = true) {
        std::vector<Bytes> out;
        Events events = std::move(backlog);
        backlog.clear();
        for (auto& e : received()) events.push_back(std::move(e));
        for (auto& [h, payload] : events) {
            if (h.type != xlink::kWriteReq || h.streamId != 5) continue;
            if (release) send(header(nextId++, xlink::kReadRelReq, "video", 5, h.size));
            out.push_back(payload);
        }
        if (release) {
            // The release answers; a frame sent meanwhile waits for the next call.
            for (auto& e : received())
                if (e.first.type == xlink::kWriteReq && e.first.streamId == 5) backlog.push_back(std::move(e));
        }
        return out;
    }

    std::mutex device;
    Events backlog;  // frames that came with release answers
    bool gone = false;
    std::vector<FirmwareEvent> events;
    // Declared after the mutex, the flag and the event list that its callbacks use, so it is
    // destroyed before them.
    BootedFirmware firmware;
    std::int32_t nextId = 1;
};

// Reads a packet from its end: the trailer gives the datatype and the metadata. On a failure it
// returns default metadata, so the caller's checks fail without a crash.
firmware::ImageMetadata frameMetadata(const Bytes& packet) {
    const auto message = firmware::parseMessage(packet.data(), packet.size());
    EXPECT_TRUE(message);
    if (!message) return {};
    EXPECT_EQ(message->datatype, firmware::kDatatypeImgFrame);
    const auto metadata = firmware::decodeImageMetadata(message->metadata, message->metadataSize);
    EXPECT_TRUE(metadata);
    return metadata ? *metadata : firmware::ImageMetadata{};
}

// A control message has no data in front of its metadata: the packet is just the encoded record
// and its trailer.
Bytes controlPacket(const lirra::camera::ControlMessage& control) {
    Bytes packet;
    firmware::appendTrailer(packet, firmware::encodeCameraControl(control), firmware::kDatatypeCameraControl);
    return packet;
}

TEST(BootedFirmware, AnswersTheCallsOfTheDeviceConstructionAndTheSessionsQuestions) {
    BootedCameraSettings settings;
    settings.sensorName = "IMX378";
    settings.usbSpeed = 5;
    Camera camera(settings);
    camera.construct();
    // The result is a list of one pair: 0 and a six-character string (a6), whose ASCII bytes spell
    // IMX378 from the settings.
    EXPECT_EQ(camera.call(request("getCameraSensorNames", nullptr)), hex("94 01 02 01 91 92 00 a6 49 4d 58 33 37 38"));
    EXPECT_EQ(camera.call(request("getUsbSpeed", nullptr)), hex("94 01 02 01 05"));
    // An empty array is accepted as arguments just as null was during construction, and the answer
    // has turned to true since the pipeline started.
    EXPECT_EQ(camera.call(request("isPipelineRunning", nlohmann::json::array())), hex("94 01 02 01 c3"));
    // With the crash-dump timeout left at its default the close asks two
    // more questions first.
    EXPECT_EQ(camera.call(request("hasCrashDump", nullptr)), hex("94 01 02 01 c2"));
    EXPECT_EQ(camera.call(request("isRunning", nullptr)), hex("94 01 02 01 c3"));
    // A call the firmware does not know is answered with a failure, never
    // with silence.
    const Bytes unknown = camera.call(request("flashBootloader", nullptr));
    // Decoded rather than compared byte for byte, because only part of the error text is fixed
    // here. Element 2 is the success flag, 0 for a failure, and element 3 the message.
    const auto answer = nlohmann::json::from_msgpack(unknown);
    ASSERT_EQ(answer.size(), 4u);
    EXPECT_EQ(answer[2], 0);
    EXPECT_NE(answer[3].get<std::string>().find("Function not found"), std::string::npos);
    // 92 promises two elements but only one follows, so decoding fails. Byte 3 of the answer is
    // its success flag, after the array's opening byte and two one-byte numbers. at() throws if
    // call() came back empty.
    EXPECT_EQ(camera.call(hex("92 01")).at(3), 0x00) << "an unreadable request gets a failure answer";
}

TEST(BootedFirmware, FramesCarryTheirMetadataAndWaitForTheHostsReleases) {
    Camera camera;
    camera.construct(8, 30);  // 480x270 from the 4K sensor
    std::vector<Bytes> frames;
    // Frames are gathered over many polls, each released as it is read so that the camera keeps
    // sending. More than three may be there at the end.
    ASSERT_TRUE(waitUntil([&] {
        for (auto& f : camera.frames()) frames.push_back(std::move(f));
        return frames.size() >= 3;
    }));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto m = frameMetadata(frames[i]);
        EXPECT_EQ(m.record.width, 480u);
        EXPECT_EQ(m.record.height, 270u);
        EXPECT_EQ(m.type, firmware::kImageTypeNv12);
        EXPECT_EQ(m.stride, 480u);
        // The chroma plane starts right after the luma plane, at 480 * 270 = 129600. Chroma adds
        // half as much again, giving 194400 bytes of pixels before the metadata and trailer.
        EXPECT_EQ(m.p2Offset, 480u * 270u);
        EXPECT_EQ(frames[i].size(), 480u * 270u * 3 / 2 + firmware::kImageMetadataSize + firmware::kTrailerSize);
        // Numbers start at 0 and have no gaps, as long as no frame was dropped or lost on the way.
        EXPECT_EQ(m.record.sequenceNum, static_cast<std::int64_t>(i));
        // Stamped on the host's steady clock (the same machine's).
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const auto stamp = std::chrono::seconds(m.record.tsSec) + std::chrono::nanoseconds(m.record.tsNsec);
        EXPECT_LT(stamp, now);
        EXPECT_GT(stamp, now - std::chrono::seconds(60));
        EXPECT_GT(m.record.settings.exposureUs, 0);
    }

    // Unreleased frames hold the camera back: four at most, the rest dropped.
    std::vector<Bytes> held;
    // Reading without releasing leaves each packet counted as in flight, so once the limit is
    // reached further frames can only be dropped.
    ASSERT_TRUE(waitUntil([&] {
        for (auto& f : camera.frames(false)) held.push_back(std::move(f));
        return camera.firmware.framesDropped() >= 2;
    }));
    EXPECT_EQ(held.size(), BootedFirmware::kFramesInFlight);
}

// A 1080p NV12 frame takes 82 ms on a high-speed link and 9 ms on
// SuperSpeed: no frame reaches the host before its capture, the camera's
// latency and its wire time have passed, and SuperSpeed carries every frame.
// (What the high-speed link drops depends on how fast this machine draws
// frames; UsbLink.OutputCarriesWhatTheLinkCarriesAndDropsTheRest pins it on
// a made-up clock.)
TEST(BootedFirmware, FramesTakeTheirTimeOnTheLinkWhichDropsWhatItCannotCarry) {
    for (const int speed : {3, 4}) {
        SCOPED_TRACE(speed);
        BootedCameraSettings settings;
        settings.usbSpeed = speed;
        settings.latencyMs = 5;
        Camera camera(settings);
        camera.construct(2, 30);  // 1920x1080
        const auto linkSpeed = lirra::scenario::speedOfCode(speed).value();
        std::vector<std::pair<Bytes, std::chrono::steady_clock::time_point>> frames;
        ASSERT_TRUE(waitUntil([&] {
            for (auto& f : camera.frames()) frames.emplace_back(std::move(f), std::chrono::steady_clock::now());
            return frames.size() >= 6;
        })) << frames.size()
            << " frames received; sent " << camera.firmware.framesSent() << ", dropped for want of releases "
            << camera.firmware.framesDropped() << ", on the link " << camera.firmware.framesDroppedOnLink();
        for (const auto& [packet, received] : frames) {
            const auto m = frameMetadata(packet);
            EXPECT_EQ(m.record.width, 1920u);
            const auto captured = std::chrono::steady_clock::time_point(std::chrono::seconds(m.record.tsSec) +
                                                                        std::chrono::nanoseconds(m.record.tsNsec));
            const auto wire = lirra::scenario::LinkOutput<int>::wireTime(
                packet.size(), lirra::scenario::bulkBytesPerSecond(linkSpeed));
            EXPECT_GE(received - captured, std::chrono::milliseconds(5) + wire);
        }
        if (speed == 4) {
            EXPECT_EQ(camera.firmware.framesDroppedOnLink(), 0);
        }
    }
}

// With the encoder on the video output every frame is a BITSTREAM image
// whose payload is one JPEG file of the video size; on a high-speed link
// 1080p at 30 fps then fits, and the link drops nothing.
TEST(BootedFirmware, AnEncodedStreamSendsOneJpegFilePerFrame) {
    BootedCameraSettings settings;
    settings.usbSpeed = 3;
    settings.latencyMs = 5;
    Camera camera(settings);
    camera.construct(2, 30, true);  // 1920x1080
    std::vector<Bytes> frames;
    ASSERT_TRUE(waitUntil([&] {
        for (auto& f : camera.frames()) frames.push_back(std::move(f));
        return frames.size() >= 8;
    }));
    tjhandle decoder = tjInitDecompress();
    for (const Bytes& packet : frames) {
        const auto message = firmware::parseMessage(packet.data(), packet.size());
        ASSERT_TRUE(message);
        const auto m = frameMetadata(packet);
        EXPECT_EQ(m.type, firmware::kImageTypeBitstream);
        EXPECT_EQ(m.record.width, 1920u);
        EXPECT_EQ(m.record.height, 1080u);
        EXPECT_GT(m.record.settings.exposureUs, 0);
        ASSERT_GE(message->payloadSize, 4u);
        EXPECT_EQ(message->payload[0], 0xFF);
        EXPECT_EQ(message->payload[1], 0xD8);
        EXPECT_EQ(message->payload[message->payloadSize - 1], 0xD9);
        EXPECT_LT(message->payloadSize, 1920u * 1080u * 3 / 2 / 4);
        int w = 0, h = 0, sub = -1, colorspace = -1;
        ASSERT_EQ(tjDecompressHeader3(decoder, message->payload, static_cast<unsigned long>(message->payloadSize), &w,
                                      &h, &sub, &colorspace),
                  0);
        EXPECT_EQ(w, 1920);
        EXPECT_EQ(h, 1080);
        EXPECT_EQ(sub, TJSAMP_420);
    }
    tjDestroy(decoder);
    EXPECT_EQ(camera.firmware.framesDroppedOnLink(), 0);
}

TEST(BootedFirmware, ControlMessagesReachTheCameraAndComeBackInTheMetadata) {
    Camera camera;
    camera.construct();
    lirra::camera::ControlMessage manual;
    // Each value needs its command set beside it. These three are what the wait at the end looks
    // for in the frames' metadata.
    manual.set(lirra::camera::Command::AeManual);
    manual.expManual.exposureTimeUs = 8000;
    manual.expManual.sensitivityIso = 800;
    manual.set(lirra::camera::Command::MoveLens);
    manual.lensPosition = 90;
    const Bytes packet = controlPacket(manual);
    camera.send(header(camera.nextId++, xlink::kWriteReq, "control", 4, static_cast<std::uint32_t>(packet.size())),
                packet);
    // A record the camera cannot read is taken (the write succeeds) and
    // dropped.
    const Bytes garbage = hex("01 02 03");
    camera.send(header(camera.nextId++, xlink::kWriteReq, "control", 4, 3), garbage);
    const Events answers = camera.received();
    int acknowledged = 0, released = 0;
    for (const auto& [h, payload] : answers) {
        // Adds 1 for each match, as a bool counts as 0 or 1. Video frames may be mixed in with the
        // answers, so type and stream are both checked.
        acknowledged += h.type == xlink::kWriteReq + xlink::kResponseOffset && (h.flags & xlink::kFlagAck) != 0;
        released += h.type == xlink::kReadRelReq && h.streamId == 4;
    }
    EXPECT_EQ(acknowledged, 2);
    EXPECT_EQ(released, 2);
    // Only the three-byte record counts as malformed. Its write was still acknowledged and
    // released like the good one.
    EXPECT_EQ(camera.firmware.malformedControls(), 1);
    // Frames made before the controls took effect may still come first, so every frame is searched
    // until one shows all three values together.
    EXPECT_TRUE(waitUntil([&] {
        for (const auto& f : camera.frames()) {
            const auto m = frameMetadata(f);
            if (m.record.settings.exposureUs == 8000 && m.record.settings.iso == 800 &&
                m.record.settings.lensPosition == 90)
                return true;
        }
        return false;
    }));
}

TEST(BootedFirmware, StopAndStartStreamingHoldTheFrames) {
    Camera camera;
    camera.construct();
    // Waits for a first frame, so that the silence checked later comes from the stop and not from
    // a camera that never started.
    ASSERT_TRUE(waitUntil([&] { return !camera.frames().empty(); }));
    lirra::camera::ControlMessage stop;
    stop.set(lirra::camera::Command::StopStream);
    Bytes packet = controlPacket(stop);
    camera.send(header(camera.nextId++, xlink::kWriteReq, "control", 4, static_cast<std::uint32_t>(packet.size())),
                packet);
    // From the stop on, no frame is written (the frame thread looks at the
    // sensor under the device's lock, which the stop was taken under).
    const long long stoppedAt = camera.firmware.framesSent();
    // Clears out frames sent before the stop, so the check below sees only later ones. Releasing
    // them also leaves room in flight for the frames after the restart.
    camera.frames();
    lirra::camera::ControlMessage start;
    start.set(lirra::camera::Command::StartStream);
    packet = controlPacket(start);
    EXPECT_TRUE(camera.frames().empty());
    EXPECT_EQ(camera.firmware.framesSent(), stoppedAt);
    camera.send(header(camera.nextId++, xlink::kWriteReq, "control", 4, static_cast<std::uint32_t>(packet.size())),
                packet);
    EXPECT_TRUE(waitUntil([&] { return camera.firmware.framesSent() > stoppedAt; }));
}

TEST(BootedFirmware, SessionFaultsHappenOnTheWire) {
    {
        BootedCameraSettings lost;
        // The link is lost once three frames have been sent, and the exact count is checked below.
        lost.lostAfterFrames = 3;
        Camera camera(lost);
        camera.construct();
        ASSERT_TRUE(waitUntil([&] {
            // frames() takes the lock itself, so it has to come before the guard. The guard then
            // covers the event list, which the firmware's callback fills.
            camera.frames();
            std::lock_guard<std::mutex> lock(camera.device);
            return !camera.events.empty();
        }));
        EXPECT_EQ(camera.events.front(), FirmwareEvent::LinkLost);
        EXPECT_EQ(camera.firmware.framesSent(), 3);
    }
    {
        BootedCameraSettings refusing;
        // One control write succeeds and the next is refused. The RPC writes made by construct()
        // do not use up this count, since the first control write is still acknowledged.
        refusing.sendFailsAfter = 1;
        Camera camera(refusing);
        camera.construct();
        const Bytes packet = controlPacket(lirra::camera::ControlMessage{});
        for (int i = 0; i < 2; ++i)
            camera.send(
                header(camera.nextId++, xlink::kWriteReq, "control", 4, static_cast<std::uint32_t>(packet.size())),
                packet);
        std::vector<std::uint32_t> flags;
        for (const auto& [h, payload] : camera.received())
            if (h.type == xlink::kWriteReq + xlink::kResponseOffset) flags.push_back(h.flags);
        EXPECT_EQ(flags, (std::vector<std::uint32_t>{xlink::kFlagAck, xlink::kFlagNack}));
    }
}

TEST(BootedFirmware, AResetIsAnsweredAndEndsTheFrames) {
    Camera camera;
    camera.construct();
    ASSERT_TRUE(waitUntil([&] { return !camera.frames().empty(); }));
    // The reset is reported as the return value of the write itself, not through the event
    // callback.
    EXPECT_EQ(camera.send(header(camera.nextId++, xlink::kResetReq, "", 0, 0)), FirmwareEvent::Reset);
    // Stopped before anything is counted, so the figures below are stable. The reset's answer must
    // still be there to read after the stop.
    camera.firmware.stop();
    bool answered = false;
    for (const auto& [h, payload] : camera.received())
        answered |= h.type == xlink::kResetReq + xlink::kResponseOffset && (h.flags & xlink::kFlagAck) != 0;
    EXPECT_TRUE(answered);
    const long long sent = camera.firmware.framesSent();
    EXPECT_TRUE(camera.frames().empty());
    EXPECT_EQ(camera.firmware.framesSent(), sent);
}

// The device-side watchdog: armed by the host's first keepalive (or at boot
// plus the board configuration's initial delay), it resets the camera when
// the keepalives stop, whatever the reason (the host's process ended, the
// camera hangs); a hung camera takes nothing more.
TEST(BootedFirmware, TheWatchdogResetsTheCameraWhenTheKeepalivesStop) {
    const auto resets = [](Camera& camera) {
        std::lock_guard<std::mutex> lock(camera.device);
        return std::count(camera.events.begin(), camera.events.end(), FirmwareEvent::WatchdogReset);
    };
    const Bytes keepalive = hex("00 00 00 00");
    {
        BootedCameraSettings settings;
        settings.watchdogMs = 50;
        Camera camera(settings);
        camera.construct();
        ASSERT_TRUE(waitUntil([&] { return !camera.frames().empty(); }));
        EXPECT_EQ(resets(camera), 0) << "not armed before the first keepalive";
        camera.send(header(camera.nextId++, xlink::kWriteReq, "__watchdog", 1, 4), keepalive);
        ASSERT_TRUE(waitUntil([&] { return resets(camera) == 1; }));
        // The chip reset: nothing more leaves it.
        camera.frames();
        const long long sent = camera.firmware.framesSent();
        camera.firmware.stop();
        EXPECT_TRUE(camera.frames().empty());
        EXPECT_EQ(camera.firmware.framesSent(), sent);
    }
    {
        // No keepalive at all: the initial delay arms it.
        BootedCameraSettings settings;
        settings.watchdogMs = 50;
        settings.watchdogInitialDelayMs = 20;
        Camera camera(settings);
        ASSERT_TRUE(waitUntil([&] { return resets(camera) == 1; }));
    }
    {
        // A reset the host asks for ends the watchdog without one of its own.
        BootedCameraSettings settings;
        settings.watchdogMs = 20;
        Camera camera(settings);
        camera.construct();
        camera.send(header(camera.nextId++, xlink::kWriteReq, "__watchdog", 1, 4), keepalive);
        EXPECT_EQ(camera.send(header(camera.nextId++, xlink::kWriteReq, "__watchdog", 1, 4), hex("01 00 00 00")),
                  FirmwareEvent::Reset);
        camera.firmware.stop();
        EXPECT_EQ(resets(camera), 0);
    }
}

TEST(BootedFirmware, AStalledCameraTakesNothing) {
    BootedCameraSettings settings;
    settings.stallsAfterFrames = 2;
    Camera camera(settings);
    camera.construct();
    EXPECT_TRUE(camera.firmware.takesWrites());
    ASSERT_TRUE(waitUntil([&] {
        camera.frames();
        return !camera.firmware.takesWrites();
    }));
    EXPECT_EQ(camera.firmware.framesSent(), 2);
}

}  // namespace

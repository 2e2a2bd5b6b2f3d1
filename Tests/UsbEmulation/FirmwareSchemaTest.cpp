// The pipeline the booted camera takes from "setPipelineSchema": the
// project's pipeline as the real host library sent it (its property bytes
// exactly), the same through msgpack as a request, the output size for
// each sensor resolution and ISP scale as the host computes it, the
// orientation and rate, and the schemas the camera refuses.
#include "HexBytes.hpp"
#include "NanoRpc.hpp"
#include "NodeProperties.hpp"
#include "PipelineSchema.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using lirra::camera::AutoFocusMode;
using lirra::camera::Orientation;
using lirra::test::hexString;
using namespace lirra::usbemu::firmware;
using nlohmann::json;

// The host's schema for ColorCamera THE_4_K, CAM_A, fps 30, ISP scale 1/2,
// NORMAL → XLinkOut "video"; XLinkIn "control" → the camera's control
// input (the camera's ioInfo shortened to the entries it showed in full).
const char* const kProjectSchema = R"({"connections":[
  {"node1Id":2,"node1Output":"out","node1OutputGroup":"","node2Id":0,"node2Input":"inputControl","node2InputGroup":""},
  {"node1Id":0,"node1Output":"video","node1OutputGroup":"","node2Id":1,"node2Input":"in","node2InputGroup":""}],
 "globalProperties":{"calibData":null,"cameraTuningBlobSize":null,"cameraTuningBlobUri":"",
  "leonCssFrequencyHz":700000000.0,"leonMssFrequencyHz":700000000.0,"pipelineName":null,"pipelineVersion":null,
  "sippBufferSize":18432,"sippDmaBufferSize":16384,"xlinkChunkSize":-1},
 "nodes":[
  [0,{"id":0,"name":"ColorCamera","ioInfo":[
    [["","video"],{"blocking":false,"group":"","id":10,"name":"video","queueSize":8,"type":0,"waitForMessage":false}],
    [["","inputControl"],{"blocking":true,"group":"","id":3,"name":"inputControl","queueSize":8,"type":3,"waitForMessage":false}]],
   "properties":[185,26,185,32,0,3,0,136,0,0,0,0,0,0,185,3,0,0,0,185,5,0,0,0,0,0,185,5,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    185,3,0,0,0,185,3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,186,0,0,189,0,0,0,0,0,129,44,1,129,44,1,255,255,255,255,1,136,0,
    0,240,65,0,136,0,0,128,191,136,0,0,128,191,1,185,4,1,2,1,2,3,3,4,4,4,190]}],
  [1,{"id":1,"name":"XLinkOut","ioInfo":[[["","in"],{"blocking":false,"group":"","id":2,"name":"in","queueSize":1,"type":3,"waitForMessage":true}]],
   "properties":[185,3,136,0,0,128,191,189,5,118,105,100,101,111,0]}],
  [2,{"id":2,"name":"XLinkIn","ioInfo":[[["","out"],{"blocking":false,"group":"","id":1,"name":"out","queueSize":8,"type":0,"waitForMessage":false}]],
   "properties":[185,3,189,7,99,111,110,116,114,111,108,130,0,0,80,0,8]}]]})";

// Two tests share these checks, one with the parsed text and one with the schema that came through
// msgpack, so both routes must end in the same pipeline. The fatal check comes first because the
// lines after it dereference the optional. In a void helper ASSERT_TRUE leaves only the helper, so
// code that a caller adds after the call still runs on failure.
void expectProjectPipeline(const std::optional<BootedPipeline>& p, const std::string& error) {
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(p->videoStream, "video");
    EXPECT_EQ(p->controlStream, "control");
    EXPECT_EQ(p->controlMaxDataSize, 5242880u);
    EXPECT_EQ(p->sensorWidth, 3840);
    EXPECT_EQ(p->sensorHeight, 2160);
    // Half of the sensor's 3840x2160, as the schema's ISP scale of 1/2 asks on both axes. The
    // sensor size above stays unscaled, so the two pairs must not be mixed up.
    EXPECT_EQ(p->width, 1920);
    EXPECT_EQ(p->height, 1080);
    EXPECT_EQ(p->fps, 30.0);
    EXPECT_EQ(p->orientation, Orientation::Normal);
    EXPECT_EQ(p->boardSocket, 0);
    EXPECT_EQ(p->initialControl.cmdMask, 0u);
    EXPECT_EQ(p->initialControl.autoFocusMode, AutoFocusMode::ContinuousVideo);
}

TEST(PipelineSchema, ReadsTheProjectsPipeline) {
    std::string error;
    // The helper takes the error by reference, so it prints the text the reader wrote even if the
    // compiler evaluates that argument before the call to the reader.
    expectProjectPipeline(readPipelineSchema(json::parse(kProjectSchema), error), error);
}

TEST(PipelineSchema, ReadsItFromTheHostsRequest) {
    // The last element is the argument list. The schema is wrapped in an array of its own so that
    // it arrives as one argument, which the size check below confirms before args[0] is read.
    const json call =
        json::array({1, 1, rpcFunctionId("setPipelineSchema"), json::array({json::parse(kProjectSchema)})});
    const auto bytes = json::to_msgpack(call);
    const auto request = decodeRpcRequest(bytes.data(), bytes.size());
    ASSERT_TRUE(request);
    ASSERT_EQ(request->args.size(), 1u);
    std::string error;
    expectProjectPipeline(readPipelineSchema(request->args[0], error), error);
}

// Pins the writers to the host's bytes. The later tests build their schemas with these writers, so
// a writer that drifted from the host would make them check a format that no host sends. Comparing
// hex text rather than vectors makes a failure print as two dumps that can be laid side by side.
TEST(PipelineSchema, PropertyWritersReproduceTheHostsBytes) {
    const json schema = json::parse(kProjectSchema);
    // Each entry of the node list is a pair of id and body, hence the [1] before the properties.
    // The argument is the position in the list, which in this schema happens to equal the node's
    // id.
    auto bytesOf = [&](int node) { return schema["nodes"][node][1]["properties"].get<std::vector<std::uint8_t>>(); };
    ColorCameraProperties camera;
    // The only field set here, so the test also holds the struct's defaults to the host's: a
    // changed default in ColorCameraProperties shows up as a byte difference.
    camera.ispScale = {1, 2, 1, 2};
    EXPECT_EQ(hexString(writeColorCameraProperties(camera)), hexString(bytesOf(0)));
    EXPECT_EQ(hexString(writeXLinkOutProperties({-1.0f, "video", false})), hexString(bytesOf(1)));
    EXPECT_EQ(hexString(writeXLinkInProperties({"control", 5242880, 8})), hexString(bytesOf(2)));
}

// The project's pipeline with the camera's properties replaced.
json pipelineWith(const ColorCameraProperties& camera) {
    json schema = json::parse(kProjectSchema);
    // A vector of bytes becomes a JSON array of numbers, the same form as in the host's text. The
    // whole blob is replaced, so the project's scale of 1/2 is gone unless the caller sets it
    // again.
    schema["nodes"][0][1]["properties"] = writeColorCameraProperties(camera);
    return schema;
}

// An automatic size starts from the resolution's largest video size, and the scale applies to
// that, not to the sensor. Resolution 2 with 1/3 shows the difference: 3840x2160 over 3 gives
// 1280x720, while the sensor's 4056x3040 over 3 would give 1352x1014. Divisions round up: 1920/7
// is 274.3 and becomes 275, 1080/7 is 154.3 and becomes 155.
TEST(PipelineSchema, VideoSizeIsTheHostsForEveryResolution) {
    const struct {
        std::int32_t resolution;
        // -1 stands for an automatic side. The size counts as given only when both sides are set:
        // 1280x720 is kept even with a scale of 1/2, whereas -1x500 yields the full 3840x2160 and
        // the 500 is ignored.
        std::int32_t videoWidth, videoHeight;
        // Numerator and denominator for the width, then for the height. A zero numerator leaves
        // its axis alone: {1, 2, 0, 3} turns 1920x1080 into 960x1080. The empty braces scale
        // neither axis.
        IspScale scale;
        FrameSize sensor, video;
    } cases[] = {
        {1, -1, -1, {1, 2, 1, 2}, {3840, 2160}, {1920, 1080}},
        {1, -1, -1, {2, 3, 2, 3}, {3840, 2160}, {2560, 1440}},
        {1, -1, -1, {}, {3840, 2160}, {3840, 2160}},
        {0, -1, -1, {}, {1920, 1080}, {1920, 1080}},
        {0, -1, -1, {1, 7, 1, 7}, {1920, 1080}, {275, 155}},   // rounded up
        {0, -1, -1, {1, 2, 0, 3}, {1920, 1080}, {960, 1080}},  // one axis unscaled
        {2, -1, -1, {1, 3, 1, 3}, {4056, 3040}, {1280, 720}},
        {3, -1, -1, {1, 2, 1, 2}, {4208, 3120}, {1920, 1080}},
        {4, -1, -1, {}, {1280, 720}, {1280, 720}},
        {5, -1, -1, {}, {1280, 800}, {1280, 800}},
        {6, -1, -1, {}, {1920, 1200}, {1920, 1200}},
        {7, -1, -1, {}, {2592, 1944}, {2592, 1944}},
        {8, -1, -1, {}, {4000, 3000}, {3840, 2160}},
        {9, -1, -1, {}, {5312, 6000}, {3840, 2160}},
        {10, -1, -1, {}, {8000, 6000}, {3840, 2160}},
        {11, -1, -1, {}, {1440, 1080}, {1440, 1080}},
        {12, -1, -1, {}, {1352, 1012}, {1352, 1080}},  // the host caps, it does not clip
        {13, -1, -1, {}, {2024, 1520}, {2024, 1080}},
        {1, 1280, 720, {1, 2, 1, 2}, {3840, 2160}, {1280, 720}},  // a given size is not scaled
        {1, -1, 500, {}, {3840, 2160}, {3840, 2160}},             // one automatic side makes both
    };
    for (const auto& c : cases) {
        ColorCameraProperties camera;
        camera.resolution = c.resolution;
        camera.videoWidth = c.videoWidth;
        camera.videoHeight = c.videoHeight;
        camera.ispScale = c.scale;
        std::string error;
        // Each row goes through the writer and back through the reader, so a field that is written
        // and read at different places in the blob shows up as a wrong size.
        const auto p = readPipelineSchema(pipelineWith(camera), error);
        // A refused row ends the whole test, since there is no pipeline to compare. A wrong size
        // below only marks the row as failed and lets the remaining ones run.
        ASSERT_TRUE(p) << "resolution " << c.resolution << ": " << error;
        EXPECT_EQ(std::make_pair(p->sensorWidth, p->sensorHeight), std::make_pair(c.sensor.width, c.sensor.height))
            << "resolution " << c.resolution;
        EXPECT_EQ(std::make_pair(p->width, p->height), std::make_pair(c.video.width, c.video.height))
            << "resolution " << c.resolution << " video " << c.videoWidth << "x" << c.videoHeight;
    }
}

// Covers the two values that stand for a default and the ones just outside the range. Orientation
// -1 reads as Normal, and a rate of 0 or -1 becomes 30. Orientations 4 and -2 and a rate of -3 are
// refused, so being negative is not in itself what selects the default.
TEST(PipelineSchema, OrientationAndRate) {
    // NaN compares false with every number, so a check that only rejects rates below some limit
    // would let it through. Its row makes sure that the reader turns it down.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        std::int32_t orientation;
        float fps;
        std::optional<Orientation> expectOrientation;  // nullopt: refused
        // Exact comparison works because the fractional rate, 42.5, has an exact float value and
        // survives the widening to double. A rate such as 29.97f would not equal the double 29.97.
        // In refused rows the 0 is a filler that is not compared.
        double expectFps;
    } cases[] = {
        {-1, 30, Orientation::Normal, 30},
        {0, 0, Orientation::Normal, 30},
        {1, -1, Orientation::HorizontalMirror, 30},
        {2, 15, Orientation::VerticalFlip, 15},
        {3, 42.5f, Orientation::Rotate180, 42.5},
        {4, 30, std::nullopt, 0},
        {-2, 30, std::nullopt, 0},
        {0, -3, std::nullopt, 0},
        {0, nan, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        ColorCameraProperties camera;
        camera.imageOrientation = c.orientation;
        camera.fps = c.fps;
        std::string error;
        const auto p = readPipelineSchema(pipelineWith(camera), error);
        // Checks both directions at once: a row that should be refused but is read fails here, and
        // so does the reverse. Past this line p and expectOrientation are either both set or both
        // empty, which is what lets the loop dereference them.
        ASSERT_EQ(p.has_value(), c.expectOrientation.has_value()) << c.orientation << " " << c.fps << ": " << error;
        if (!p) continue;
        EXPECT_EQ(p->orientation, *c.expectOrientation) << c.orientation;
        EXPECT_EQ(p->fps, c.expectFps) << c.fps;
    }
}

// Each row breaks one thing in a schema that is otherwise readable, so the message can only be
// about that change. A new row should keep to this, or an earlier check in the reader may answer
// in place of the one meant.
TEST(PipelineSchema, NamesWhatIsMissingOrWrong) {
    // Parses the text afresh for every row, so one row's edit cannot leak into the next. The rows
    // address nodes and connections by position: here connection 0 is the control link and
    // connection 1 the video link.
    auto edit = [](auto change) {
        json schema = json::parse(kProjectSchema);
        change(schema);
        return schema;
    };
    // Starts from default properties rather than the project's bytes, and goes through the writer,
    // so these rows carry a well-formed blob with a bad value. The rows that damage the bytes
    // themselves use edit instead.
    auto camera = [](auto change) {
        ColorCameraProperties p;
        change(p);
        return pipelineWith(p);
    };
    const struct {
        const char* what;
        // Held by value, so every schema is built before the first one is read. The shared id row
        // changes the id in the node's body and leaves the one in front of it at 2, so it is the
        // body's id that the reader compares.
        json schema;
        const char* error;  // a part of the message
    } cases[] = {
        {"not a map", json::array(), "not a map"},
        {"no nodes", edit([](json& s) { s.erase("nodes"); }), "node list"},
        {"no camera", edit([](json& s) { s["nodes"].erase(0); }), "no ColorCamera"},
        {"camera renamed", edit([](json& s) { s["nodes"][0][1]["name"] = "MonoCamera"; }), "no ColorCamera"},
        {"no video link", edit([](json& s) { s["connections"].erase(1); }), "video output"},
        {"still, not video", edit([](json& s) { s["connections"][1]["node1Output"] = "still"; }), "video output"},
        {"no control link", edit([](json& s) { s["connections"].erase(0); }), "control input"},
        {"shared id", edit([](json& s) { s["nodes"][2][1]["id"] = 1; }), "two nodes have the id 1"},
        {"no connections", edit([](json& s) { s["connections"] = 5; }), "connection list"},
        {"bad byte", edit([](json& s) { s["nodes"][1][1]["properties"][3] = 256; }), "property bytes"},
        {"cut camera", edit([](json& s) { s["nodes"][0][1]["properties"].erase(111); }), "ColorCamera's properties"},
        {"xlinkout count", edit([](json& s) { s["nodes"][1][1]["properties"][1] = 4; }), "XLinkOut's properties"},
        {"xlinkin name", edit([](json& s) { s["nodes"][2][1]["properties"][2] = 136; }), "XLinkIn's properties"},
        {"resolution", camera([](ColorCameraProperties& p) { p.resolution = 14; }), "resolution 14"},
        {"zero width", camera([](ColorCameraProperties& p) {
             // Neither side is -1, so the size counts as given and the automatic size does not
             // replace it. A zero on one side is enough to refuse it, even though 720 is a good
             // height.
             p.videoWidth = 0;
             p.videoHeight = 720;
         }),
         "video size"},
        {"huge scale", camera([](ColorCameraProperties& p) {
             // 3840 times INT32_MAX is about 8.2e12, far beyond 32 bits. The size has to be
             // refused as too large, not wrapped round into a number that looks usable.
             p.ispScale = {INT32_MAX, 1, 1, 1};
         }),
         "video size"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(readPipelineSchema(c.schema, error)) << c.what;
        // Only a part of the message is compared, so its wording may change around that part.
        // Without this check a row would also pass when the schema was refused for some unrelated
        // reason.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

// The host's schema for ColorCamera THE_1080_P, CAM_A, fps 30 → VideoEncoder
// setDefaultProfilePreset(30, MJPEG), its bitstream → XLinkOut "video"
// (non-blocking, queue 1), as depthai-core v2.32 serialised it (the
// camera's ioInfo shortened), with the project's XLinkIn "control" → the
// camera's control input added.
const char* const kMjpegSchema = R"({"connections":[
  {"node1Id":1,"node1Output":"bitstream","node1OutputGroup":"","node2Id":2,"node2Input":"in","node2InputGroup":""},
  {"node1Id":0,"node1Output":"video","node1OutputGroup":"","node2Id":1,"node2Input":"in","node2InputGroup":""},
  {"node1Id":3,"node1Output":"out","node1OutputGroup":"","node2Id":0,"node2Input":"inputControl","node2InputGroup":""}],
 "globalProperties":{"calibData":null,"cameraTuningBlobSize":null,"cameraTuningBlobUri":"",
  "leonCssFrequencyHz":700000000.0,"leonMssFrequencyHz":700000000.0,"pipelineName":null,"pipelineVersion":null,
  "sippBufferSize":18432,"sippDmaBufferSize":16384,"xlinkChunkSize":-1},
 "nodes":[
  [0,{"id":0,"ioInfo":[
    [["","video"],{"blocking":false,"group":"","id":12,"name":"video","queueSize":8,"type":0,"waitForMessage":false}],
    [["","inputControl"],{"blocking":true,"group":"","id":5,"name":"inputControl","queueSize":8,"type":3,"waitForMessage":false}]],
   "name":"ColorCamera","properties":[185,26,185,32,0,3,0,136,0,0,0,0,0,0,185,3,0,0,0,185,5,0,0,0,0,0,185,5,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,185,3,0,0,0,185,3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,186,0,0,189,0,255,0,1,0,129,44,1,129,44,1,255,255,
    255,255,0,136,0,0,240,65,0,136,0,0,128,191,136,0,0,128,191,1,185,4,0,0,0,0,3,3,4,4,4,190]}],
  [1,{"id":1,"ioInfo":[
    [["","out"],{"blocking":false,"group":"","id":3,"name":"out","queueSize":8,"type":0,"waitForMessage":false}],
    [["","bitstream"],{"blocking":false,"group":"","id":4,"name":"bitstream","queueSize":8,"type":0,"waitForMessage":false}],
    [["","in"],{"blocking":true,"group":"","id":2,"name":"in","queueSize":4,"type":3,"waitForMessage":true}]],
   "name":"VideoEncoder","properties":[185,11,0,30,0,0,0,0,4,95,0,0,136,0,0,240,65]}],
  [2,{"id":2,"ioInfo":[[["","in"],{"blocking":false,"group":"","id":1,"name":"in","queueSize":1,"type":3,"waitForMessage":true}]],
   "name":"XLinkOut","properties":[185,3,136,0,0,128,191,189,5,118,105,100,101,111,0]}],
  [3,{"id":3,"ioInfo":[[["","out"],{"blocking":false,"group":"","id":1,"name":"out","queueSize":8,"type":0,"waitForMessage":false}]],
   "name":"XLinkIn","properties":[185,3,189,7,99,111,110,116,114,111,108,130,0,0,80,0,8]}]]})";

// The video reaches XLinkOut by way of the encoder here, so the reader has to follow two links to
// find the stream's name. The size still comes from the camera: 1080p without a scale stays
// 1920x1080.
TEST(PipelineSchema, ReadsTheEncodedPipeline) {
    std::string error;
    const auto p = readPipelineSchema(json::parse(kMjpegSchema), error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(p->videoStream, "video");
    EXPECT_EQ(p->controlStream, "control");
    EXPECT_EQ(p->width, 1920);
    EXPECT_EQ(p->height, 1080);
    EXPECT_EQ(p->fps, 30.0);
    ASSERT_TRUE(p->mjpeg);
    EXPECT_EQ(p->mjpeg->quality, 95);
    EXPECT_FALSE(p->mjpeg->lossless);

    std::string rawError;
    // The counterpart: the same reader on a schema without an encoder must leave mjpeg empty,
    // since that is how a caller tells raw frames from encoded ones.
    const auto raw = readPipelineSchema(json::parse(kProjectSchema), rawError);
    ASSERT_TRUE(raw) << rawError;
    EXPECT_FALSE(raw->mjpeg) << "no encoder: raw NV12";
}

TEST(PipelineSchema, EncoderPropertiesAreTheHostsBytes) {
    // depthai-core's defaults, and setDefaultProfilePreset(30, MJPEG).
    EXPECT_EQ(hexString(writeVideoEncoderProperties({})), "b9 0b 00 1e 00 00 00 00 00 50 00 00 88 00 00 f0 41");
    // The preset differs from the defaults in these two fields alone, so everything else in the
    // host's bytes must come from the struct's defaults.
    VideoEncoderProperties preset;
    preset.profile = static_cast<std::int32_t>(EncoderProfile::Mjpeg);
    preset.quality = 95;
    const json schema = json::parse(kMjpegSchema);
    const auto bytes = schema["nodes"][1][1]["properties"].get<std::vector<std::uint8_t>>();
    EXPECT_EQ(hexString(writeVideoEncoderProperties(preset)), hexString(bytes));
    // Reads the host's bytes, not the writer's output, so a mistake made alike in writer and
    // reader cannot cancel out.
    const auto back = readVideoEncoderProperties(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->profile, 4);
    EXPECT_EQ(back->quality, 95);
    EXPECT_EQ(back->keyframeFrequency, 30);
    EXPECT_EQ(back->frameRate, 30.0f);
    // Tries every shorter length, from empty up to 16 of the 17 bytes. Each must be refused,
    // whether the cut falls between two fields or inside one. The full length is left out because
    // it was accepted above.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_FALSE(readVideoEncoderProperties(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + n)))
            << "cut at " << n;
    }
}

TEST(PipelineSchema, EncodersTheCameraDoesNotHaveAreNamed) {
    // Works on the encoded schema, where the positions differ from the project's: node 1 is the
    // encoder, connection 0 leads from it to XLinkOut, and connection 1 feeds it from the camera.
    auto edit = [](auto change) {
        json schema = json::parse(kMjpegSchema);
        change(schema);
        return schema;
    };
    auto encoder = [&](auto change) {
        VideoEncoderProperties p;
        // The default profile is not MJPEG and would be refused by itself. Setting it first lets
        // the quality row reach the quality check, while the profile rows overwrite it again.
        p.profile = static_cast<std::int32_t>(EncoderProfile::Mjpeg);
        change(p);
        return edit([&](json& s) { s["nodes"][1][1]["properties"] = writeVideoEncoderProperties(p); });
    };
    const struct {
        const char* what;
        json schema;
        const char* error;
    } cases[] = {
        {"H.264", encoder([](VideoEncoderProperties& p) { p.profile = 0; }), "profile 0 is not emulated"},
        {"H.265", encoder([](VideoEncoderProperties& p) { p.profile = 3; }), "profile 3 is not emulated"},
        {"quality", encoder([](VideoEncoderProperties& p) { p.quality = 101; }), "quality 101"},
        {"out linked", edit([](json& s) { s["connections"][0]["node1Output"] = "out"; }), "out output is not emulated"},
        {"cut properties", edit([](json& s) { s["nodes"][1][1]["properties"].erase(16); }),
         "VideoEncoder's properties"},
        {"encoder fed by still", edit([](json& s) { s["connections"][1]["node1Output"] = "still"; }), "video output"},
    };
    for (const auto& c : cases) {
        std::string error;
        // The reader must refuse the whole pipeline. Falling back to raw frames would hand the
        // host data that it would try to decode as the encoding it asked for.
        EXPECT_FALSE(readPipelineSchema(c.schema, error)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace

// The booted camera's remote calls, against requests the real host library
// wrote and the response bytes it accepts: function ids, request decoding
// (and refusal), response packets, and the server's table.
#include "HexBytes.hpp"
#include "NanoRpc.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using lirra::test::hexBytes;
using lirra::test::hexString;
using namespace lirra::usbemu::firmware;
using nlohmann::json;

// A table of names and ids pins the hash, because a handler found under the wrong id would leave
// the host's call unanswered. Single names and edge inputs then pin its parts.
TEST(NanoRpc, FunctionIdsAreTheHostsHashes) {
    const std::pair<const char*, std::uint64_t> names[] = {
        {"setLogLevel", 0x8d4f73891dcaa01d},
        {"setSystemInformationLoggingRate", 0x508d08869f47921f},
        {"setTimesync", 0x8d4f73bb2b126c65},
        {"isPipelineRunning", 0xf1d40c6a3d42c0ee},
        {"setPipelineSchema", 0xe55cdbf5afce26a0},
        {"setAssets", 0xc479d291409ddc40},
        {"readAssetStorageFromXLink", 0x5be9810c2e2a4da2},
        {"printAssets", 0x8d47e81efda12b8b},
        {"buildPipeline", 0xc2f42b05f926436b},
        {"startPipeline", 0x7c5700721f020d5f},
        {"getUsbSpeed", 0x8d2c82649574e994},
        {"getCameraSensorNames", 0x1eb6936ae62165f8},
        {"hasCrashDump", 0x18b2433b05821126},
        {"isRunning", 0xc479cb2276216ef0},
        {"getCrashDump", 0x1863bc3145aca7ea},
        {"getMxId", 0xb37bff6906c30517},
        {"getConnectedCameras", 0x23539fc5daa74616},
        {"getIrDrivers", 0x1863c0d2bfa24991},
        {"readFromEeprom", 0x17886a0226b0f9a5},
        {"getCalibration", 0x8e63e472b469abd9},
        {"setXLinkChunkSize", 0x3ce3825fd7384f59},
        {"setXLinkRateLimit", 0x3ce38dd56a25f206},
    };
    // The name is streamed into the message so that a mismatch tells which entry failed; the loop
    // goes on after a failure.
    for (const auto& [name, id] : names) EXPECT_EQ(rpcFunctionId(name), id) << name;
    // The same id as in the table, written in decimal.
    EXPECT_EQ(rpcFunctionId("setLogLevel"), 10182484315255513117ull);
    // With no characters to add, the result is the seed itself. Together with the one-character
    // case below it shows the step: multiply by 31, then add the character.
    EXPECT_EQ(rpcFunctionId(""), 1125899906842597ull);
    // Characters count as signed: a byte ≥ 0x80 subtracts.
    EXPECT_EQ(rpcFunctionId("\xff"), 31 * 1125899906842597ull - 1);
}

// Each row pairs the bytes of a whole request with the name it must hash to and the arguments it
// must yield. 94 is an array of four: protocol 1, kind 1 for a request, the id as a 64-bit integer
// after cf, then the arguments.
TEST(NanoRpc, DecodesTheHostsRequests) {
    const std::string asset = "b6 5f 5f 73 74 72 65 61 6d 5f 61 73 73 65 74 5f 73 74 6f 72 61 67 65";  // 22 bytes
    // Rows repeat a name where one call has more than one valid form. The rate 1.0 comes as a
    // 4-byte float (ca) or an 8-byte one (cb), and missing arguments come as nil (c0) or as an
    // empty array (90). Both forms must decode to the same arguments.
    const struct {
        const char* name;
        std::string bytes;
        json args;
    } cases[] = {
        {"setLogLevel", "94 01 01 cf 8d 4f 73 89 1d ca a0 1d 91 03", json::array({3})},
        {"setSystemInformationLoggingRate", "94 01 01 cf 50 8d 08 86 9f 47 92 1f 91 ca 3f 80 00 00",
         json::array({1.0})},
        {"setSystemInformationLoggingRate", "94 01 01 cf 50 8d 08 86 9f 47 92 1f 91 cb 3f f0 00 00 00 00 00 00",
         json::array({1.0})},
        {"setTimesync", "94 01 01 cf 8d 4f 73 bb 2b 12 6c 65 93 cd 13 88 0a c3", json::array({5000, 10, true})},
        {"isPipelineRunning", "94 01 01 cf f1 d4 0c 6a 3d 42 c0 ee c0", json::array()},
        {"isPipelineRunning", "94 01 01 cf f1 d4 0c 6a 3d 42 c0 ee 90", json::array()},
        {"buildPipeline", "94 01 01 cf c2 f4 2b 05 f9 26 43 6b c0", json::array()},
        {"readAssetStorageFromXLink", "94 01 01 cf 5b e9 81 0c 2e 2a 4d a2 92 " + asset + " cd 04 d2",
         json::array({"__stream_asset_storage", 1234})},
    };
    for (const auto& c : cases) {
        const auto bytes = hexBytes(c.bytes);
        const auto request = decodeRpcRequest(bytes.data(), bytes.size());
        // Fatal, because the checks below dereference the optional.
        ASSERT_TRUE(request) << c.bytes;
        EXPECT_EQ(request->function, rpcFunctionId(c.name)) << c.name;
        // Nil arguments have to come out as an empty array, so a handler can treat its arguments
        // as an array without testing for null.
        EXPECT_TRUE(request->args.is_array()) << c.bytes;
        // The JSON library compares numbers by value across its signed, unsigned and float kinds,
        // so 3 read as unsigned still equals the 3 written here.
        EXPECT_EQ(request->args, c.args) << c.bytes;
    }
}

// Near misses of a valid request, nearly all with one thing wrong. The map of four has the right
// element count, so counting alone does not pass it; the container's type matters too.
TEST(NanoRpc, RefusesWhatIsNotARequest) {
    const char* cases[] = {
        "94 01 01 cf 8d 4f 73 89 1d ca a0 1d 91 03 00",  // a byte after the value
        "94 01 01 cf 8d 4f 73 89 1d ca a0 1d 91",        // cut short
        "93 01 01 01",                                   // three elements
        "95 01 01 01 90 90",
        "94 02 01 01 90",                          // protocol 2
        "94 01 02 01 90",                          // a response
        "94 01 01 ff 90",                          // a negative id
        "94 01 01 ca 3f 80 00 00 90",              // a float id
        "94 01 01 a1 61 90",                       // a text id
        "94 01 01 01 80",                          // arguments as a map
        "94 01 01 01 a0",                          // arguments as text
        "84 a1 61 01 a1 62 01 a1 63 01 a1 64 90",  // a map of four
        "c1",                                      // never used in msgpack
        "",
    };
    for (const char* c : cases) {
        const auto bytes = hexBytes(c);
        // A refusal is an empty optional, not an exception; a throw from the decoder would fail
        // the test.
        EXPECT_FALSE(decodeRpcRequest(bytes.data(), bytes.size())) << c;
    }
    // A null pointer with a non-zero length has to be refused before a byte is read.
    EXPECT_FALSE(decodeRpcRequest(nullptr, 4));

    // Nesting beyond the limit is refused before the JSON reader recurses.
    std::vector<std::uint8_t> deep(200000, 0x91);
    // 0x91 opens an array of one element, so 200000 of them nest that deep. The closing integer
    // completes the value, which leaves depth as the reason for refusal.
    deep.push_back(0x00);
    EXPECT_FALSE(decodeMsgpack(deep.data(), deep.size()));
    std::vector<std::uint8_t> allowed(kMaxMsgpackDepth, 0x91);
    // Exactly kMaxMsgpackDepth arrays around one integer: the limit itself is still allowed.
    allowed.push_back(0x00);
    EXPECT_TRUE(decodeMsgpack(allowed.data(), allowed.size()));
    // One more array around the same value makes the depth the limit plus one, the smallest that
    // is refused.
    allowed.insert(allowed.begin(), 0x91);
    EXPECT_FALSE(decodeMsgpack(allowed.data(), allowed.size()));
}

// A response starts with protocol 1, kind 2 and a success flag. A void result stops there with
// three elements (93); a value or a failure text makes a fourth (94), and the flag is 0 for the
// failure.
TEST(NanoRpc, ResponsesAreTheBytesTheHostReads) {
    EXPECT_EQ(hexString(rpcVoid()), "93 01 02 01");
    EXPECT_EQ(hexString(rpcValue(false)), "94 01 02 01 c2");
    EXPECT_EQ(hexString(rpcValue(json::array({true, ""}))), "94 01 02 01 92 c3 a0");
    // The value is nested as given: 91 is the outer list, 92 the pair in it, a6 a text of six
    // bytes.
    EXPECT_EQ(hexString(rpcValue(json::array({json::array({0, "IMX378"})}))),
              "94 01 02 01 91 92 00 a6 49 4d 58 33 37 38");
    EXPECT_EQ(hexString(rpcValue(5)), "94 01 02 01 05");
    EXPECT_EQ(hexString(rpcFailure("boom")), "94 01 02 00 a4 62 6f 6f 6d");
}

// The response to `request` as JSON.
json answered(const RpcServer& server, const std::vector<std::uint8_t>& request) {
    const auto bytes = server.answer(request.data(), request.size());
    // from_msgpack throws on malformed input and on bytes left over, so an answer that is not
    // exactly one value fails the calling test.
    return json::from_msgpack(bytes);
}

std::vector<std::uint8_t> request(const char* name, const json& args) {
    // Builds the request the way the host lays it out. A nullptr for the arguments becomes nil,
    // which stands for a call without any.
    return json::to_msgpack(json::array({1, 1, rpcFunctionId(name), args}));
}

// Covers both ways a call can end: a handler's bytes passed through, or a failure packet when
// there is no handler, the handler throws or the request cannot be decoded.
TEST(NanoRpc, ServerAnswersEveryRequestOnce) {
    RpcServer server;
    json seen;
    // The handler stores what it was given in a local captured by reference, so the test can look
    // at it after the answer.
    server.on("setLogLevel", [&](const json& args) {
        seen = args;
        return rpcVoid();
    });
    server.on("isPipelineRunning", [](const json&) { return rpcValue(false); });
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void, which does not fit a handler returning bytes.
    server.on("buildPipeline", [](const json&) -> std::vector<std::uint8_t> { throw std::runtime_error("no camera"); });
    // An int is not a std::exception, so catching that type alone would let it escape from
    // answer().
    server.on("startPipeline", [](const json&) -> std::vector<std::uint8_t> { throw 7; });

    const auto logLevel = hexBytes("94 01 01 cf 8d 4f 73 89 1d ca a0 1d 91 03");
    EXPECT_EQ(hexString(server.answer(logLevel.data(), logLevel.size())), "93 01 02 01");
    // The handler gets the argument array alone, without the protocol, kind and id around it.
    EXPECT_EQ(seen, json::array({3}));
    EXPECT_EQ(answered(server, request("isPipelineRunning", nullptr)), json::array({1, 2, 1, false}));

    // Every row must yield a well-formed failure packet. The unknown function and the thrown
    // exception have fixed texts; the others just need some text.
    const struct {
        const char* what;
        std::vector<std::uint8_t> request;
        std::string message;  // empty: any message
    } failures[] = {
        {"unknown", request("getMxId", nullptr), kRpcFunctionNotFound},
        {"throws", request("buildPipeline", nullptr), "no camera"},
        {"throws a non-exception", request("startPipeline", nullptr), ""},
        {"malformed", hexBytes("94 01 01 01"), ""},
        {"empty", {}, ""},
    };
    for (const auto& f : failures) {
        const json response = answered(server, f.request);
        // Fatal, because indexing a const JSON array past its end is undefined.
        ASSERT_TRUE(response.is_array() && response.size() == 4) << f.what;
        EXPECT_EQ(response[0], 1) << f.what;
        EXPECT_EQ(response[1], 2) << f.what;
        EXPECT_EQ(response[2], 0) << f.what;
        ASSERT_TRUE(response[3].is_string()) << f.what;
        // Holds for the thrown int too, which has no text of its own to pass on.
        EXPECT_FALSE(response[3].get<std::string>().empty()) << f.what;
        if (!f.message.empty()) {
            EXPECT_EQ(response[3], f.message) << f.what;
        }
    }

    // A handler registered again replaces the first.
    server.on("isPipelineRunning", [](const json&) { return rpcValue(true); });
    // The answer changes from false to true, so the second handler is the one that ran.
    EXPECT_EQ(answered(server, request("isPipelineRunning", json::array())), json::array({1, 2, 1, true}));
}

}  // namespace

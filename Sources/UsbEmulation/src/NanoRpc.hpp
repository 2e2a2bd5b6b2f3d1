// The device's half of the host's remote calls on the "__rpc_main" stream:
// each packet is one msgpack value, a request [protocol 1, type 1,
// function id, arguments] or a response [1, type 2, status, result]. The
// function id is a 64-bit hash of the function's name. Pure: the booted
// firmware's stream handler calls `RpcServer::answer` for each request
// packet, on the thread that feeds the XLink session.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirra::usbemu::firmware {

// The host's name hash: h = 1125899906842597, then h = 31·h + c for each
// character (as a signed char), modulo 2^64.
std::uint64_t rpcFunctionId(std::string_view name);

// One msgpack value filling the whole of `data`, nested at most
// kMaxMsgpackDepth arrays and maps deep (the JSON library's reader
// recurses once per level, so deeper nesting is refused before it reads);
// nullopt otherwise.
constexpr std::size_t kMaxMsgpackDepth = 64;
std::optional<nlohmann::json> decodeMsgpack(const std::uint8_t* data, std::size_t size);

struct RpcRequest {
    std::uint64_t function;
    nlohmann::json args;  // always an array (nil, "no arguments", becomes [])
};

// nullopt unless the packet is exactly one msgpack array of 4: protocol 1,
// type 1, an unsigned function id, and arguments as an array or nil.
std::optional<RpcRequest> decodeRpcRequest(const std::uint8_t* data, std::size_t size);

// Response packets: success of a function without a result ([1,2,1]), with
// one ([1,2,1,value]), and failure with a message the host throws
// ([1,2,0,"message"]).
std::vector<std::uint8_t> rpcVoid();
std::vector<std::uint8_t> rpcValue(const nlohmann::json& value);
std::vector<std::uint8_t> rpcFailure(const std::string& message);

// What the host is told when it calls a function the device does not have.
constexpr const char* kRpcFunctionNotFound = "[nanorpc::core::server::execute] Function not found.";

// Functions by name; every request gets exactly one response packet.
class RpcServer {
public:
    // Takes the call's arguments (an array) and returns the response
    // packet; an exception it throws is answered as a failure with its
    // message.
    using Handler = std::function<std::vector<std::uint8_t>(const nlohmann::json& args)>;

    // Registers (or replaces) the handler of `name`.
    void on(std::string_view name, Handler handler);

    // The response to one request packet. Never throws: an undecodable
    // request, an unknown function and a failing handler are each
    // answered with a failure.
    std::vector<std::uint8_t> answer(const std::uint8_t* request, std::size_t size) const;

private:
    std::map<std::uint64_t, Handler> handlers_;
};

}  // namespace lirra::usbemu::firmware

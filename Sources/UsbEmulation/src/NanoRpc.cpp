// Remote calls on "__rpc_main" (see NanoRpc.hpp).
#include "NanoRpc.hpp"

#include <exception>
#include <utility>

namespace lirra::usbemu::firmware {
namespace {

// Turns request packets into response packets. RpcServer::answer passes the bytes to
// decodeRpcRequest, which has decodeMsgpack check and build the JSON value, then looks the
// function id up in a map filled by RpcServer::on and calls the handler found there. Handlers are
// given the argument array and return a finished packet, normally one made by rpcVoid, rpcValue or
// rpcFailure, which share one builder. Register handlers before feeding requests, since an id not
// yet in the map is answered with a failure.
constexpr std::uint64_t kProtocol = 1;
constexpr std::uint64_t kTypeRequest = 1;
constexpr std::uint64_t kTypeResponse = 2;
constexpr std::uint64_t kStatusFailure = 0;
constexpr std::uint64_t kStatusSuccess = 1;

// The type test comes first because get would convert a float: 1.0 is refused, not taken as 1.
bool isUnsigned(const nlohmann::json& value, std::uint64_t expected)
{
    return value.is_number_unsigned() && value.get<std::uint64_t>() == expected;
}

// A null pointer leaves the result out, so success packs to the bytes 93 01 02 01. A pointer to a
// JSON null still adds a fourth element, nil.
std::vector<std::uint8_t> response(std::uint64_t status, const nlohmann::json* value)
{
    nlohmann::json packet = nlohmann::json::array({kProtocol, kTypeResponse, status});
    if (value != nullptr) packet.push_back(*value);
    return nlohmann::json::to_msgpack(packet);
}

// Follows a parse's nesting and stops it past the limit; takes nothing.
class DepthLimit final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // The 64th nested container passes and the 65th returns false, which ends the parse before its
    // contents are read. Scalars don't count towards the depth.
    bool start_object(std::size_t) override { return ++depth_ <= kMaxMsgpackDepth; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return ++depth_ <= kMaxMsgpackDepth; }
    bool end_array() override { return leave(); }
    // Returning false makes sax_parse report bad input through its result instead of an exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

private:
    // Siblings don't add up: [[],[]] peaks at depth 2. Each end follows a start that was counted,
    // so the counter can't drop below zero.
    bool leave()
    {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
};

}  // namespace

std::optional<nlohmann::json> decodeMsgpack(const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr) return std::nullopt;
    try {
        // Strict: one value and nothing after it, as the host's own reader
        // requires of every packet.
        DepthLimit limit;
        // The first pass builds nothing and only checks form and depth; the value is built by a
        // second pass over the same bytes.
        if (!nlohmann::json::sax_parse(data, data + size, &limit, nlohmann::json::input_format_t::msgpack, true))
            return std::nullopt;
        return nlohmann::json::from_msgpack(data, data + size, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::uint64_t rpcFunctionId(std::string_view name)
{
    // An empty name yields this seed; "a" yields 31 · 1125899906842597 + 97 = 34902897112120604.
    std::uint64_t h = 1125899906842597ull;
    // The signed char cast gives the same id whether the platform's plain char is signed or not:
    // byte 0xE9 adds −23, wrapping modulo 2^64.
    for (const char c : name)
        h = 31 * h + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c)));
    return h;
}

std::optional<RpcRequest> decodeRpcRequest(const std::uint8_t* data, std::size_t size)
{
    const std::optional<nlohmann::json> decoded = decodeMsgpack(data, size);
    if (!decoded) return std::nullopt;
    const nlohmann::json& packet = *decoded;
    // The size must be known before the elements are indexed below.
    if (!packet.is_array() || packet.size() != 4) return std::nullopt;
    if (!isUnsigned(packet[0], kProtocol) || !isUnsigned(packet[1], kTypeRequest)) return std::nullopt;
    if (!packet[2].is_number_unsigned()) return std::nullopt;
    const nlohmann::json& args = packet[3];
    if (!args.is_array() && !args.is_null()) return std::nullopt;
    return RpcRequest{packet[2].get<std::uint64_t>(), args.is_null() ? nlohmann::json::array() : args};
}

std::vector<std::uint8_t> rpcVoid()
{
    return response(kStatusSuccess, nullptr);
}

std::vector<std::uint8_t> rpcValue(const nlohmann::json& value)
{
    return response(kStatusSuccess, &value);
}

std::vector<std::uint8_t> rpcFailure(const std::string& message)
{
    const nlohmann::json text = message;
    return response(kStatusFailure, &text);
}

void RpcServer::on(std::string_view name, Handler handler)
{
    // Only the hash is kept, so two names with equal hashes would share one slot and the later
    // registration would win.
    handlers_[rpcFunctionId(name)] = std::move(handler);
}

std::vector<std::uint8_t> RpcServer::answer(const std::uint8_t* request, std::size_t size) const
{
    try {
        const std::optional<RpcRequest> call = decodeRpcRequest(request, size);
        if (!call) return rpcFailure("malformed request: not [1, 1, function id, arguments] in msgpack");
        const auto handler = handlers_.find(call->function);
        // An empty std::function counts as not found; calling it would throw
        // std::bad_function_call.
        if (handler == handlers_.end() || !handler->second) return rpcFailure(kRpcFunctionNotFound);
        return handler->second(call->args);
    } catch (const std::exception& e) {
        return rpcFailure(e.what());
    } catch (...) {
        return rpcFailure("the device's handler failed");
    }
}

}  // namespace lirra::usbemu::firmware

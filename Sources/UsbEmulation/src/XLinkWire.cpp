// Device side of the XLink event stream (see XLinkWire.hpp).
#include "XLinkWire.hpp"

#include <algorithm>
#include <cstring>

namespace lirra::usbemu::xlink {
namespace {

// Stores least significant byte first whatever the machine's own order: 0x01020304 becomes 04 03
// 02 01. The address needs no alignment, but four bytes must be writable there.
void put32(std::uint8_t* at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get32(const std::uint8_t* at)
{
    std::uint32_t v = 0;
    // Each byte is widened to unsigned before the shift; promoted to int instead, a last byte of
    // 0x80 or more would be shifted into the sign bit.
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return v;
}

// Byte offsets in the header. Id and type fill bytes 0 to 7, the name field has the 52 bytes from
// 8 to 59, and six words follow, the last ending at byte 84. encode and decode must agree on
// these.
constexpr std::size_t kNameAt = 8;
constexpr std::size_t kTnsecAt = 60;
constexpr std::size_t kTsecLsbAt = 64;
constexpr std::size_t kTsecMsbAt = 68;
constexpr std::size_t kStreamIdAt = 72;
constexpr std::size_t kSizeAt = 76;
constexpr std::size_t kFlagsAt = 80;

}  // namespace

std::array<std::uint8_t, kHeaderSize> encode(const EventHeader& header)
{
    // Zero-filled, so the unused tail of the name field goes out as zeros.
    std::array<std::uint8_t, kHeaderSize> out{};
    put32(&out[0], static_cast<std::uint32_t>(header.id));
    put32(&out[4], static_cast<std::uint32_t>(header.type));
    // At most kStreamNameSize - 1 bytes are copied, which leaves a terminating zero; a longer name
    // is cut without an error.
    std::memcpy(&out[kNameAt], header.streamName.data(), std::min(header.streamName.size(), kStreamNameSize - 1));
    put32(&out[kTnsecAt], header.tnsec);
    put32(&out[kTsecLsbAt], header.tsecLsb);
    put32(&out[kTsecMsbAt], header.tsecMsb);
    put32(&out[kStreamIdAt], header.streamId);
    put32(&out[kSizeAt], header.size);
    put32(&out[kFlagsAt], header.flags);
    return out;
}

EventHeader decode(const std::uint8_t* bytes)
{
    EventHeader h;
    h.id = static_cast<std::int32_t>(get32(bytes));
    h.type = static_cast<std::int32_t>(get32(bytes + 4));
    const auto* name = reinterpret_cast<const char*>(bytes + kNameAt);
    // The length is bounded because a received name may fill its field with no terminator.
    h.streamName.assign(name, strnlen(name, kStreamNameSize));
    h.tnsec = get32(bytes + kTnsecAt);
    h.tsecLsb = get32(bytes + kTsecLsbAt);
    h.tsecMsb = get32(bytes + kTsecMsbAt);
    h.streamId = get32(bytes + kStreamIdAt);
    h.size = get32(bytes + kSizeAt);
    h.flags = get32(bytes + kFlagsAt);
    return h;
}

std::vector<std::uint8_t> words(const std::vector<std::uint32_t>& values)
{
    std::vector<std::uint8_t> out(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i)
        put32(&out[4 * i], values[i]);
    return out;
}

// A word that is not wholly present reads as 0, the same as a real 0: with 7 bytes, index 1 needs
// 8 and gives 0.
std::uint32_t wordAt(const std::vector<std::uint8_t>& bytes, std::size_t index)
{
    return bytes.size() >= 4 * (index + 1) ? get32(&bytes[4 * index]) : 0;
}

DeviceSession::DeviceSession(WriteHandler onWrite) : onWrite_(std::move(onWrite)) {}

// Transfers need not line up with events, so bytes collect in in_ and every complete event is
// handled in turn. A reset is remembered while later events of the same call are still handled.
HostAction DeviceSession::feed(const std::uint8_t* data, std::size_t size)
{
    in_.insert(in_.end(), data, data + size);
    HostAction action = HostAction::None;
    for (;;) {
        if (in_.size() < kHeaderSize) break;
        const EventHeader header = decode(in_.data());
        // Only a host write carries a payload after its header.
        const std::size_t payloadSize = header.type == kWriteReq ? header.size : 0;
        // The header stays in in_ with the partial payload and is decoded again on the next call.
        if (in_.size() < kHeaderSize + payloadSize) break;
        std::vector<std::uint8_t> payload(in_.begin() + kHeaderSize, in_.begin() + kHeaderSize + payloadSize);
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + payloadSize));
        if (handle(header, payload) == HostAction::Reset) action = HostAction::Reset;
    }
    return action;
}

std::vector<std::uint8_t> DeviceSession::take(std::size_t max)
{
    std::vector<std::uint8_t> bytes(std::min(max, outBytes_));
    bytes.resize(takeInto(bytes.data(), bytes.size()));
    return bytes;
}

// Copies across chunk boundaries, with outOffset_ marking how much of the front chunk has gone.
// With chunks of 10 and 6 bytes and max 12, it takes 10 and then 2, leaving outOffset_ at 2.
std::size_t DeviceSession::takeInto(std::uint8_t* to, std::size_t max)
{
    std::size_t taken = 0;
    while (taken < max && !out_.empty()) {
        const std::vector<std::uint8_t>& chunk = out_.front();
        const std::size_t n = std::min(max - taken, chunk.size() - outOffset_);
        std::memcpy(to + taken, chunk.data() + outOffset_, n);
        taken += n;
        outOffset_ += n;
        if (outOffset_ == chunk.size()) {
            out_.pop_front();
            outOffset_ = 0;
        }
    }
    outBytes_ -= taken;
    // Charges the same bytes to the events, so that discardUnsent can tell whether the front one
    // is partly sent. The `left` values add up to outBytes_, so an event remains here while `rest`
    // is above 0.
    for (std::size_t rest = taken; rest > 0;) {
        OutEvent& event = outEvents_.front();
        const std::size_t n = std::min(rest, event.left);
        event.left -= n;
        rest -= n;
        if (event.left == 0) outEvents_.pop_front();
    }
    return taken;
}

// Drops queued events but keeps the rest of one already begun: the host has its first bytes and
// would take whatever followed for the remainder.
void DeviceSession::discardUnsent()
{
    const std::size_t keep =
        !outEvents_.empty() && outEvents_.front().left < outEvents_.front().size ? outEvents_.front().left : 0;
    // Events are whole chunks (a header, then its payload), so what is
    // kept ends where a chunk does.
    std::size_t kept = 0;
    std::size_t chunks = 0;
    // Only the first chunk can be partly taken. For a 10-byte header and 20-byte payload with 15
    // bytes taken, keep is 15 and the payload chunk at offset 5 supplies 20 - 5 = 15, so one chunk
    // stays.
    for (; chunks < out_.size() && kept < keep; ++chunks)
        kept += out_[chunks].size() - (chunks == 0 ? outOffset_ : 0);
    out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(chunks), out_.end());
    if (chunks == 0) outOffset_ = 0;
    outBytes_ = kept;
    if (keep == 0) {
        outEvents_.clear();
    } else {
        outEvents_.erase(outEvents_.begin() + 1, outEvents_.end());
    }
}

// Header and payload become separate chunks, so the payload is moved rather than copied, but count
// as one event. The caller must set header.size itself.
void DeviceSession::send(const EventHeader& header, std::vector<std::uint8_t> payload)
{
    const auto bytes = encode(header);
    outEvents_.push_back({bytes.size() + payload.size(), bytes.size() + payload.size()});
    out_.emplace_back(bytes.begin(), bytes.end());
    outBytes_ += bytes.size();
    if (!payload.empty()) {
        outBytes_ += payload.size();
        out_.push_back(std::move(payload));
    }
}

// Streams are keyed by id, so a name needs a scan; `id` is left untouched when nothing matches.
const DeviceSession::Stream* DeviceSession::streamNamed(const std::string& name, std::uint32_t* id) const
{
    for (const auto& entry : streams_) {
        if (entry.second.name != name) continue;
        if (id != nullptr) *id = entry.first;
        return &entry.second;
    }
    return nullptr;
}

// Returns false and queues nothing unless the host currently has a stream of this name open.
bool DeviceSession::write(const std::string& stream, std::vector<std::uint8_t> payload)
{
    std::uint32_t id = 0;
    if (streamNamed(stream, &id) == nullptr) return false;
    EventHeader write;
    write.id = nextId_++;
    write.type = kWriteReq;
    write.streamName = stream;
    write.streamId = id;
    write.size = static_cast<std::uint32_t>(payload.size());
    send(write, std::move(payload));
    ++streams_[id].deviceWrites;
    return true;
}

std::uint32_t DeviceSession::unreleased(const std::string& stream) const
{
    // Three writes and one release give 2. Surplus releases give 0, since the unsigned subtraction
    // would wrap.
    const Stream* s = streamNamed(stream);
    return s == nullptr || s->hostReleases >= s->deviceWrites ? 0 : s->deviceWrites - s->hostReleases;
}

// Copying the request echoes its id, name and stream id, which ties the response to it. `size` is
// only a header field here; no payload follows.
void DeviceSession::respond(const EventHeader& request, std::uint32_t size)
{
    EventHeader response = request;
    response.type = request.type + kResponseOffset;
    response.size = size;
    response.flags = kFlagAck;
    send(response);
}

HostAction DeviceSession::handle(const EventHeader& header, const std::vector<std::uint8_t>& payload)
{
    switch (header.type) {
    case kPingReq:
        // A ping opens a link: a host connecting again after one that left
        // without a reset starts from an empty stream table.
        ++pings_;
        streams_.clear();
        respond(header, 0);
        return HostAction::None;
    case kCreateStreamReq: {
        // Creating an id that is already open renames it and keeps its counters.
        Stream& stream = streams_[header.streamId];
        stream.name = header.streamName;
        stream.writeSize = header.size;
        respond(header, header.size);
        return HostAction::None;
    }
    case kCloseStreamReq:
        streams_.erase(header.streamId);
        respond(header, 0);
        return HostAction::None;
    case kResetReq:
        // Must come before respond, or the reset's own response would be discarded too.
        discardUnsent();
        respond(header, 0);
        return HostAction::Reset;
    case kReadRelReq: {
        // The host released a packet the device wrote.
        auto it = streams_.find(header.streamId);
        if (it != streams_.end()) ++it->second.hostReleases;
        respond(header, header.size);
        return HostAction::None;
    }
    case kWriteReq: {
        auto it = streams_.find(header.streamId);
        // feed has already consumed the payload, so a refusal leaves the next event correctly
        // aligned.
        if (it == streams_.end()) {
            EventHeader refusal = header;
            refusal.type = kWriteReq + kResponseOffset;
            refusal.flags = kFlagNack;
            send(refusal);
            return HostAction::None;
        }
        Stream& stream = it->second;
        ++stream.hostWrites;
        Answer answer = onWrite_ ? onWrite_(stream.name, payload) : Answer{};
        if (answer.refuse) {
            EventHeader refusal = header;
            refusal.type = kWriteReq + kResponseOffset;
            refusal.flags = kFlagNack;
            send(refusal);
            return HostAction::None;
        }
        respond(header, header.size);
        // The device has read the packet: release it, or the host's
        // writes block once the stream's buffer is full.
        EventHeader release;
        release.id = nextId_++;
        release.type = kReadRelReq;
        release.streamName = stream.name;
        release.streamId = header.streamId;
        release.size = header.size;
        send(release);
        ++stream.released;
        if (answer.reply) {
            EventHeader write;
            write.id = nextId_++;
            write.type = kWriteReq;
            write.streamName = stream.name;
            write.streamId = header.streamId;
            // The size has to be read before the reply is moved into send.
            write.size = static_cast<std::uint32_t>(answer.reply->size());
            send(write, std::move(*answer.reply));
            ++stream.deviceWrites;
        }
        // Unlike a reset request, this leaves the queue alone, so the response, release and any
        // reply can still be taken.
        return answer.reset ? HostAction::Reset : HostAction::None;
    }
    default:
        // Responses to the device's own requests (write, release): nothing
        // waits for them.
        return HostAction::None;
    }
}

}  // namespace lirra::usbemu::xlink

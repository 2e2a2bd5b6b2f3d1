// The device side of the XLink byte stream that runs over a camera's bulk
// endpoints (OUT 0x01 from the host, IN 0x81 to it): the 84-byte event
// header, and a session that answers the host's events, keeps the stream
// table (keyed by the ids the host chose in its stream requests) and hands
// the payload of every host write to the device's application (the
// bootloader, the booted firmware), which may also write on its own (a
// frame). Pure: no USB, no threads; the caller feeds the bytes of each OUT
// transfer, queues the device's writes and drains the bytes due on IN, all
// under its own lock. Every event is queued whole, so events written by
// different threads never interleave on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lirra::usbemu::xlink {

constexpr std::size_t kHeaderSize = 84;
constexpr std::size_t kStreamNameSize = 52;

enum EventType : std::int32_t {
    kWriteReq = 0,
    kReadReq = 1,
    kReadRelReq = 2,
    kCreateStreamReq = 3,
    kCloseStreamReq = 4,
    kPingReq = 5,
    kResetReq = 6,
    kResponseOffset = 8,  // a response's type is its request's plus this
};

// Bits of EventHeader::flags.
constexpr std::uint32_t kFlagAck = 1u << 0;
constexpr std::uint32_t kFlagNack = 1u << 1;

// One event header, little-endian on the wire: id @0, type @4, streamName
// @8 (52 bytes, NUL-padded), tnsec @60, tsecLsb @64, tsecMsb @68,
// streamId @72, size @76, flags @80.
struct EventHeader {
    std::int32_t id = 0;
    std::int32_t type = 0;
    std::string streamName;
    std::uint32_t tnsec = 0;
    std::uint32_t tsecLsb = 0;
    std::uint32_t tsecMsb = 0;
    std::uint32_t streamId = 0;
    std::uint32_t size = 0;
    std::uint32_t flags = 0;
};

std::array<std::uint8_t, kHeaderSize> encode(const EventHeader& header);
EventHeader decode(const std::uint8_t* bytes);  // kHeaderSize bytes

// Little-endian u32 words, the form of the bootloader's requests and replies.
std::vector<std::uint8_t> words(const std::vector<std::uint32_t>& values);
std::uint32_t wordAt(const std::vector<std::uint8_t>& bytes, std::size_t index);

// What the host's events ask of the device beyond the session's answers:
// a reset leaves the bus (the pending transfers fail).
enum class HostAction { None, Reset };

// The device's half of one XLink connection. Answers ping, stream creation
// and closing, and reset; acknowledges every host write, releases its
// packet and passes its payload to `onWrite`; sends the device's own
// writes (a reply) and answers the host's release of them.
class DeviceSession {
public:
    // What the device's application makes of one host write: a reply on
    // the same stream, and whether the device resets after acknowledging.
    struct Answer {
        std::optional<std::vector<std::uint8_t>> reply;
        bool reset = false;
        bool refuse = false;  // the write is answered with nack, not released
    };
    // Called with the stream's name and a host write's payload.
    using WriteHandler = std::function<Answer(const std::string& stream, const std::vector<std::uint8_t>& payload)>;

    explicit DeviceSession(WriteHandler onWrite);

    // Bytes of one OUT transfer from the host (a header and its payload
    // may come in separate transfers, or several events in one).
    HostAction feed(const std::uint8_t* data, std::size_t size);
    // Bytes due to the host; `take` removes at most `max` of them, and
    // `takeInto` copies them straight into `to` and returns how many.
    std::size_t pending() const { return outBytes_; }
    std::vector<std::uint8_t> take(std::size_t max);
    std::size_t takeInto(std::uint8_t* to, std::size_t max);

    // A write of the device's own on a stream the host opened (found by its
    // name): false, and nothing sent, when the host has no such stream.
    bool write(const std::string& stream, std::vector<std::uint8_t> payload);
    // The device's packets on `stream` the host has not released yet (0 for
    // an unknown stream): what bounds the device's writes, since the host
    // keeps at most 64 packets of a stream and drops the rest.
    std::uint32_t unreleased(const std::string& stream) const;

    struct Stream {
        std::string name;
        std::uint32_t writeSize = 0;  // what the host announced
        std::uint32_t hostWrites = 0;
        std::uint32_t released = 0;  // host packets the device released
        std::uint32_t deviceWrites = 0;
        std::uint32_t hostReleases = 0;  // device packets the host released
    };
    const std::map<std::uint32_t, Stream>& streams() const { return streams_; }
    int pings() const { return pings_; }

private:
    HostAction handle(const EventHeader& header, const std::vector<std::uint8_t>& payload);
    void send(const EventHeader& header, std::vector<std::uint8_t> payload = {});
    void respond(const EventHeader& request, std::uint32_t size);
    const Stream* streamNamed(const std::string& name, std::uint32_t* id = nullptr) const;

    WriteHandler onWrite_;
    std::vector<std::uint8_t> in_;  // bytes of an event not yet complete
    // Bytes due to the host, in whole events: a header, then its payload
    // as its own chunk (a frame's megabytes are moved, never copied in).
    std::deque<std::vector<std::uint8_t>> out_;
    std::size_t outOffset_ = 0;  // bytes of out_.front() already taken
    std::size_t outBytes_ = 0;
    // Per queued event: its size and what of it is left to take (the front
    // one may be partly taken).
    struct OutEvent {
        std::size_t size;
        std::size_t left;
    };
    std::deque<OutEvent> outEvents_;
    // A reset: the device reboots and what it had not started to send is
    // gone; an event partly taken is finished, so the host's reader ends
    // on a whole event.
    void discardUnsent();
    std::map<std::uint32_t, Stream> streams_;
    std::int32_t nextId_ = 1;  // ids of the device's own requests
    int pings_ = 0;
};

}  // namespace lirra::usbemu::xlink

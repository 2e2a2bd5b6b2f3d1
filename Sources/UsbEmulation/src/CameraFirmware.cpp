// The emulated camera's ROM and bootloader (see CameraFirmware.hpp).
#include "CameraFirmware.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace lirra::usbemu {

// Answers the host's bulk transfers for a camera that has not booted yet, in two state machines
// that turn each transfer into a FirmwareEvent for the bus. The ROM tells transfers apart by size
// and by whether an image has begun, queues its reply for the IN side, and boots only when the
// host lets go. The bootloader passes bytes to an XLink session, whose callback answers each
// request and leaves a flag for the write that caused it. The default takeInto consumes what take
// returns, so `to` needs room for `max` bytes.
std::size_t CameraFirmware::takeInto(std::uint8_t* to, std::size_t max)
{
    const std::vector<std::uint8_t> bytes = take(max);
    std::memcpy(to, bytes.data(), bytes.size());
    return bytes.size();
}

std::vector<std::uint8_t> mxIdAnswer(const std::string& mxid)
{
    if (mxid.size() != 2 * kMxIdAnswerSize) return {};
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < mxid.size(); i += 2) {
        const auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        const int hi = digit(mxid[i]);
        const int lo = digit(mxid[i + 1]);
        if (hi < 0 || lo < 0) return {};
        // High digit first: "1A" gives 1 << 4 | 10 = 26.
        bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

RomBootFirmware::RomBootFirmware(std::string mxid, bool acceptsImages)
    : mxid_(std::move(mxid)), acceptsImages_(acceptsImages)
{
}

FirmwareEvent RomBootFirmware::hostWrote(const std::uint8_t* data, std::size_t size)
{
    // Size marks the exchange only before an image begins; later a 347-byte transfer is image data
    // and must be counted.
    if (size == kMxIdCommandSize && imageBytes_ == 0) {
        out_ = mxIdAnswer(mxid_);
        ++exchanges_;
        return FirmwareEvent::None;
    }
    // Left uncounted, so that a release after the exchange alone boots nothing.
    if (size == kMxIdEndCommandSize && imageBytes_ == 0) return FirmwareEvent::None;
    // The image starts with the host's board configuration; the ROM takes
    // the host's USB speed limit from it, the firmware it boots its watchdog.
    if (imageBytes_ == 0) board_ = firmware::readPrebootHeader(data, size);
    imageBytes_ += size;
    return FirmwareEvent::None;
}

std::vector<std::uint8_t> RomBootFirmware::take(std::size_t max)
{
    const std::size_t n = std::min(max, out_.size());
    std::vector<std::uint8_t> bytes(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    // What exceeds `max` stays queued in order for the next take.
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    return bytes;
}

FirmwareEvent RomBootFirmware::hostReleased()
{
    if (imageBytes_ == 0) return FirmwareEvent::None;
    const bool boot = acceptsImages_;
    // Back to zero, so a second release reports nothing and the next transfer can be an MX-id
    // command again; `board_` stays readable for the boot.
    imageBytes_ = 0;
    return boot ? FirmwareEvent::ImageAccepted : FirmwareEvent::None;
}

BootloaderFirmware::BootloaderFirmware(bool ignoresRomBoot, bool refusesRomBoot)
    : ignoresRomBoot_(ignoresRomBoot),
      refusesRomBoot_(refusesRomBoot),
      session_([this](const std::string& stream, const std::vector<std::uint8_t>& payload) {
          return request(stream, payload);
      })
{
}

FirmwareEvent BootloaderFirmware::hostWrote(const std::uint8_t* data, std::size_t size)
{
    const xlink::HostAction action = session_.feed(data, size);
    // Set by request() during the feed above. It is cleared here so the jump is reported once, and
    // it wins over a reset from the same transfer.
    if (romBootRequested_) {
        romBootRequested_ = false;
        return FirmwareEvent::JumpToRomBoot;
    }
    return action == xlink::HostAction::Reset ? FirmwareEvent::Reset : FirmwareEvent::None;
}

xlink::DeviceSession::Answer BootloaderFirmware::request(const std::string& stream,
                                                         const std::vector<std::uint8_t>& payload)
{
    xlink::DeviceSession::Answer answer;
    if (stream == "__watchdog") {
        // {0,0,0,0} keeps the link alive; {1,0,0,0} asks for a reset.
        ++watchdogPackets_;
        answer.reset = !payload.empty() && payload[0] == 1;
        return answer;
    }
    // Packets on other streams get the default answer, with neither reply nor refusal.
    if (stream != "__bootloader") return answer;
    switch (xlink::wordAt(payload, 0)) {
    case kGetBootloaderVersion:
        answer.reply = xlink::words({kResponseVersion, kBootloaderMajor, kBootloaderMinor, kBootloaderPatch});
        break;
    case kGetBootloaderCommit: {
        std::vector<std::uint8_t> reply = xlink::words({kResponseCommit});
        reply.resize(4 + 64, 0);  // char[64]: an unknown commit is empty
        answer.reply = reply;
        break;
    }
    case kGetBootloaderType: answer.reply = xlink::words({kResponseType, 0 /* USB */}); break;
    case kUsbRomBoot:
        answer.refuse = refusesRomBoot_;
        // A refusal also keeps the camera in place; when the request is merely ignored, it is not
        // refused, yet no jump follows.
        romBootRequested_ = !ignoresRomBoot_ && !refusesRomBoot_;
        break;
    default:
        // Booting an image through the bootloader, flashing, configuration:
        // not emulated. Refused, so the host's request fails at once rather
        // than waiting for ever for an answer that never comes.
        answer.refuse = true;
        break;
    }
    return answer;
}

}  // namespace lirra::usbemu

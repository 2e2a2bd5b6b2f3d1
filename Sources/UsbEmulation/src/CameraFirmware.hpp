// What an emulated camera's own software answers on its bulk endpoints, per
// USB state: the ROM's MX-id exchange (USB ROM boot, product 2485) and its
// acceptance of an uploaded image, and the bootloader's XLink requests
// (product F63C). Pure: no USB, no threads; the device node's handler calls
// it under the device's lock.
#pragma once

#include "BoardConfig.hpp"
#include "XLinkWire.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lirra::usbemu {

// The sizes by which the ROM recognises the host's MX-id exchange: a small
// boot program, then (after the device's 9-byte answer) the end command.
constexpr std::size_t kMxIdCommandSize = 347;
constexpr std::size_t kMxIdEndCommandSize = 36;
constexpr std::size_t kMxIdAnswerSize = 9;

// The 9 bytes a camera in USB ROM boot answers for its MX id: the 18 hex
// digits of `mxid` (which end in 0, as the host clears the last nibble).
// Empty when `mxid` is not 18 hex digits.
std::vector<std::uint8_t> mxIdAnswer(const std::string& mxid);

// The bootloader version the emulated bootloader reports (recent enough that
// the host asks for its commit and type and warns of no upgrade).
constexpr std::uint32_t kBootloaderMajor = 0;
constexpr std::uint32_t kBootloaderMinor = 0;
constexpr std::uint32_t kBootloaderPatch = 28;

// Bootloader requests (the u32 command at the start of a write on
// "__bootloader") and the ids of its responses.
enum BootloaderCommand : std::uint32_t {
    kUsbRomBoot = 0,
    kGetBootloaderVersion = 3,
    kGetBootloaderType = 8,
    kGetBootloaderCommit = 12,
};
enum BootloaderResponse : std::uint32_t {
    kResponseVersion = 2,
    kResponseType = 3,
    kResponseCommit = 7,
};

// What the firmware wants the bus to do after a transfer.
enum class FirmwareEvent {
    None,
    JumpToBootloader,  // camera mode: the jump request was answered
    JumpToRomBoot,     // leave the bus, come back in USB ROM boot
    Reset,             // leave the bus, come back in the same state
    ImageAccepted,     // the uploaded image is complete: come back booted
    LinkLost,          // gone at once, nothing more sent (a cable pulled); back as after a reset
    WatchdogReset,     // the booted firmware's watchdog expired: gone at once, back in its power-on state
};

class CameraFirmware {
public:
    virtual ~CameraFirmware() = default;
    // Bytes of one bulk OUT transfer from the host.
    virtual FirmwareEvent hostWrote(const std::uint8_t* data, std::size_t size) = 0;
    // Bytes due on the bulk IN endpoint (at most `max` taken).
    virtual std::size_t pending() const = 0;
    virtual std::vector<std::uint8_t> take(std::size_t max) = 0;
    // The same, copied straight into an IN transfer's buffer.
    virtual std::size_t takeInto(std::uint8_t* to, std::size_t max);
    // The host's image upload ended (the interface was released or the file
    // closed): a ROM that has received an image boots it.
    virtual FirmwareEvent hostReleased() { return FirmwareEvent::None; }
    // The board configuration an uploaded image carried (the host's USB
    // speed limit, the watchdog of the firmware it boots); nullopt when no
    // image with a preboot header came.
    virtual std::optional<firmware::PrebootHeader> uploadedBoard() const { return std::nullopt; }
    // Stops what the firmware runs on threads of its own (a booted camera's
    // frames) and joins them. Called by the camera's owner, with no device
    // lock held, before the camera leaves the bus or the bus goes.
    virtual void stop() {}
    // False while the firmware takes no bulk OUT transfer (a hung camera):
    // the handler keeps them pending. Under the device's lock.
    virtual bool takesWrites() const { return true; }
};

// USB ROM boot: answers the MX-id exchange; anything else on the OUT
// endpoint is taken as a firmware image, booted when the host lets go. The
// board configuration in front of the image gives the booted camera its
// USB speed limit.
class RomBootFirmware final : public CameraFirmware {
public:
    // `acceptsImages` false: the ROM takes the image but never boots it
    // (the scenario's ROM boot failure).
    RomBootFirmware(std::string mxid, bool acceptsImages);
    FirmwareEvent hostWrote(const std::uint8_t* data, std::size_t size) override;
    std::size_t pending() const override { return out_.size(); }
    std::vector<std::uint8_t> take(std::size_t max) override;
    FirmwareEvent hostReleased() override;
    std::optional<firmware::PrebootHeader> uploadedBoard() const override { return board_; }

    std::size_t imageBytes() const { return imageBytes_; }
    int mxIdExchanges() const { return exchanges_; }
    // board.usb.maxSpeed of the last image (depthai-core's UsbSpeed code);
    // nullopt for an image without a board configuration.
    std::optional<int> maxUsbSpeed() const { return board_ ? std::optional<int>(board_->maxUsbSpeed) : std::nullopt; }

private:
    std::string mxid_;
    bool acceptsImages_;
    std::vector<std::uint8_t> out_;
    std::size_t imageBytes_ = 0;
    int exchanges_ = 0;
    std::optional<firmware::PrebootHeader> board_;  // from the image's first transfer
};

// The bootloader: XLink session, "__watchdog" packets released, version,
// commit and type answered, the USB ROM boot request obeyed unless
// `ignoresRomBoot` (the scenario's camera that stays in the bootloader);
// every other request (boot from memory, flash, configuration) refused.
class BootloaderFirmware final : public CameraFirmware {
public:
    // `refusesRomBoot`: the request is answered with nack (the scenario's
    // failing ROM boot request).
    explicit BootloaderFirmware(bool ignoresRomBoot, bool refusesRomBoot = false);
    FirmwareEvent hostWrote(const std::uint8_t* data, std::size_t size) override;
    std::size_t pending() const override { return session_.pending(); }
    std::vector<std::uint8_t> take(std::size_t max) override { return session_.take(max); }

    const xlink::DeviceSession& session() const { return session_; }
    int watchdogPackets() const { return watchdogPackets_; }

private:
    xlink::DeviceSession::Answer request(const std::string& stream, const std::vector<std::uint8_t>& payload);

    bool ignoresRomBoot_;
    bool refusesRomBoot_;
    bool romBootRequested_ = false;
    int watchdogPackets_ = 0;
    xlink::DeviceSession session_;
};

}  // namespace lirra::usbemu

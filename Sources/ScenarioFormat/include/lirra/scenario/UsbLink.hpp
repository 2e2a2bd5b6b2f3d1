// The USB link a scenario's `usbSpeed` names, the same to both stand-ins
// (the simulated depthai-core and the emulated USB cameras): how the kernel
// and depthai-core name its speed, how many bulk bytes it carries in
// practice, and the camera's output on it, which takes a frame's time on
// the wire and drops what the link cannot carry. Pure, no threads: the
// caller drives the time.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace lirra::scenario {

enum class UsbSpeed { High, Super, SuperPlus };

// depthai-core's UsbSpeed code (HIGH 3, SUPER 4, SUPER_PLUS 5), the same
// number libusb's LIBUSB_SPEED_* gives for these three speeds.
int speedCode(UsbSpeed speed);
// The speed of a code; codes below HIGH count as HIGH (a camera that is
// asked for less still enumerates at high speed), UNKNOWN (0) and codes
// above SUPER_PLUS as no limit (nullopt).
std::optional<UsbSpeed> speedOfCode(int code);
// The slower of the two.
UsbSpeed slower(UsbSpeed a, UsbSpeed b);
// The sysfs `speed` attribute's value in Mbit/s: "480", "5000", "10000".
const char* sysfsSpeed(UsbSpeed speed);
// Bulk payload bytes per second a camera gets through in practice: 38 MB/s
// at high speed (8-10 packets of 512 bytes per microframe), 355 MB/s at
// SuperSpeed (the vendor's 4K NV12 at 28.5 of 30 fps), 900 MB/s at 10 Gbit/s.
double bulkBytesPerSecond(UsbSpeed speed);
// "high speed (480 Mbit/s)", "SuperSpeed (5 Gbit/s)", "SuperSpeed+ (10 Gbit/s)"
const char* speedText(UsbSpeed speed);

// The camera's output onto the link: one packet on the wire at a time, each
// taking bytes / bandwidth; behind it at most one waits (a non-blocking
// output queue of one, the newest wins), so a packet offered while one is on
// the wire and one waits replaces the waiting one, which is dropped. Kept in
// the times the caller gives, so a caller that runs late still sees the
// wire as it was at each packet's time.
template <typename Packet>
class LinkOutput {
public:
    using Clock = std::chrono::steady_clock;

    explicit LinkOutput(double bytesPerSecond) : bytesPerSecond_(bytesPerSecond) {}

    // A packet of `bytes` ready to leave at `now` (the times offered and
    // asked for never go back).
    void offer(Packet packet, std::size_t bytes, Clock::time_point now) {
        advance(now);
        if (queue_.size() == 2) {
            queue_.pop_back();
            ++dropped_;
        }
        queue_.push_back(Entry{std::move(packet), bytes, {}});
        if (queue_.size() == 1) queue_.front().arrives = now + wireTime(bytes, bytesPerSecond_);
    }
    // When the next packet has crossed (or had crossed already); nullopt
    // when nothing is on the wire.
    std::optional<Clock::time_point> nextArrival() const {
        if (!crossed_.empty()) return crossed_.front().second;
        if (queue_.empty()) return std::nullopt;
        return queue_.front().arrives;
    }
    // The next packet that has crossed by `now`, if any, in order.
    std::optional<Packet> arrived(Clock::time_point now) {
        advance(now);
        if (crossed_.empty()) return std::nullopt;
        std::optional<Packet> packet(std::move(crossed_.front().first));
        crossed_.pop_front();
        return packet;
    }
    // Everything on the wire and waiting is gone (a stopped sensor, a reset).
    void clear() {
        queue_.clear();
        crossed_.clear();
    }
    bool empty() const { return queue_.empty() && crossed_.empty(); }
    // Packets replaced while they waited.
    long long dropped() const { return dropped_; }

    // The time `bytes` take on a link of `bytesPerSecond`.
    static Clock::duration wireTime(std::size_t bytes, double bytesPerSecond) {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) / bytesPerSecond));
    }

private:
    struct Entry {
        Packet packet;
        std::size_t bytes;
        Clock::time_point arrives;  // the front one's: on the wire until then
    };

    // Moves what has crossed by `now` off the wire; each waiting packet
    // goes on the wire from the time the wire fell free.
    void advance(Clock::time_point now) {
        while (!queue_.empty() && queue_.front().arrives <= now) {
            const Clock::time_point free = queue_.front().arrives;
            crossed_.emplace_back(std::move(queue_.front().packet), free);
            queue_.pop_front();
            if (!queue_.empty()) queue_.front().arrives = free + wireTime(queue_.front().bytes, bytesPerSecond_);
        }
    }

    double bytesPerSecond_;
    std::deque<Entry> queue_;                                   // the one on the wire, then at most one waiting
    std::deque<std::pair<Packet, Clock::time_point>> crossed_;  // across, not yet taken
    long long dropped_ = 0;
};

}  // namespace lirra::scenario

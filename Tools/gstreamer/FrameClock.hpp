// Buffer timing of the source: a frame's capture time (host monotonic
// clock) onto the pipeline's running time, its frame number, and whether a
// gap comes before it.
//
// The library hands each frame over with the host time it was taken from
// the camera's queue and its sensor-to-host latency, so the capture time is
// the one minus the other. Each frame's running time is measured against
// the pipeline clock at its hand-over (clock now minus the frame's age), so
// any pipeline clock works, the system clock or another. Frame numbers
// count sensor frame periods since the first frame: frames the camera or
// the library let go (the newest frame replaces an unread one) leave a gap
// in the numbers and flag the next buffer discontinuous, as do frames the
// source itself let go.
//
// Pure; used on the session's frame thread only.
#pragma once

#include <cstdint>
#include <optional>

namespace lirra::gst {

struct FrameStamp {
    std::int64_t pts = 0;       // running time, ns, strictly increasing
    std::int64_t duration = 0;  // one frame period, ns
    std::uint64_t offset = 0;   // frame number since the first
    bool discont = false;       // a gap (or the first frame) comes before it
};

class FrameClock {
public:
    explicit FrameClock(int fps = 30) { restart(fps); }

    // Forgets every frame; the next is frame 0 and discontinuous.
    void restart(int fps);
    // A frame the source could not take (no free buffer, a full queue):
    // the next stamped frame is discontinuous.
    void noteDropped() { dropped_ = true; }
    // captureNs: the frame's capture time; runningNs: its running time.
    // nullopt for a frame captured before the running time began (before
    // the pipeline played): it is not delivered and counts for nothing.
    std::optional<FrameStamp> stamp(std::int64_t captureNs, std::int64_t runningNs);

    std::int64_t periodNs() const { return periodNs_; }

private:
    std::int64_t periodNs_ = 0;
    bool started_ = false;
    bool dropped_ = false;
    std::int64_t firstCapture_ = 0;
    std::int64_t lastPts_ = 0;
    std::uint64_t lastOffset_ = 0;
};

// The frames missing before each buffer that goes downstream, read from the
// gaps in the frame numbers: frames the camera or the library let go and
// frames the source itself let go (no free buffer, a full queue) alike.
// A number not above the last one starts a new count (a new session).
// Pure; used on the streaming thread only.
class LossCount {
public:
    // How many frames are missing between the last buffer and this one.
    std::uint64_t next(std::uint64_t offset);

    std::uint64_t delivered() const { return delivered_; }
    std::uint64_t lost() const { return lost_; }

private:
    bool started_ = false;
    std::uint64_t last_ = 0;
    std::uint64_t delivered_ = 0;
    std::uint64_t lost_ = 0;
};

}  // namespace lirra::gst

#include "FrameClock.hpp"

#include <algorithm>

namespace lirra::gst {

void FrameClock::restart(int fps) {
    periodNs_ = 1000000000LL / std::max(fps, 1);
    started_ = false;
    dropped_ = false;
    firstCapture_ = 0;
    lastPts_ = 0;
    lastOffset_ = 0;
}

std::optional<FrameStamp> FrameClock::stamp(std::int64_t captureNs, std::int64_t runningNs) {
    if (runningNs < 0) return std::nullopt;
    FrameStamp s;
    s.duration = periodNs_;
    if (!started_) {
        started_ = true;
        firstCapture_ = captureNs;
        s.offset = 0;
        s.pts = runningNs;
        s.discont = true;
    } else {
        // Whole periods since the first frame, rounded: a late or early
        // frame keeps its number, a missing one leaves its number out.
        const std::int64_t since = std::max<std::int64_t>(captureNs - firstCapture_, 0);
        auto offset = static_cast<std::uint64_t>((since + periodNs_ / 2) / periodNs_);
        if (offset <= lastOffset_) offset = lastOffset_ + 1;
        s.offset = offset;
        s.discont = dropped_ || offset > lastOffset_ + 1;
        // The clock is read once per frame; its reading never moves a
        // buffer back in time.
        s.pts = std::max(runningNs, lastPts_ + 1);
    }
    dropped_ = false;
    lastPts_ = s.pts;
    lastOffset_ = s.offset;
    return s;
}

std::uint64_t LossCount::next(std::uint64_t offset) {
    std::uint64_t missing = 0;
    if (started_ && offset > last_) missing = offset - last_ - 1;
    started_ = true;
    last_ = offset;
    ++delivered_;
    lost_ += missing;
    return missing;
}

}  // namespace lirra::gst

// The few buffers between the session's frame thread, which fills them, and
// the source's streaming thread, which pushes them downstream.
//
// A fixed ring (no allocation per frame): when it is full the oldest buffer
// is let go and the next one flagged discontinuous. The streaming thread
// waits in pop() until a buffer comes, the source is told to stop waiting
// (flushing: a state change, a seek, EOS from Ctrl-C), the camera is lost
// (after the buffers already queued) or its boot failed. One mutex guards everything; nothing
// is called with it held but GstBuffer flag and unref calls.
#pragma once

#include <gst/gst.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

namespace lirra::gst {

class FrameQueue {
public:
    static constexpr std::size_t kCapacity = 4;
    static_assert(kCapacity >= 2, "a full ring keeps a buffer to flag after the one it lets go");

    FrameQueue() = default;
    ~FrameQueue() { clear(); }
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // Frame thread: takes the buffer. Returns false when the ring was full
    // and its oldest buffer was let go.
    bool push(GstBuffer* buffer);

    enum class Result { Buffer, Flushing, Lost, Failed };
    // Streaming thread: waits for a buffer (yours), flushing, the loss
    // (endText gets the library's "camera lost: ..." text) or the failed
    // boot (endText gets why).
    Result pop(GstBuffer** buffer, std::string* endText);

    // unlock / unlock_stop: pop() returns Flushing while set.
    void setFlushing(bool flushing);
    // The camera is gone: pop() returns Lost once the ring is empty.
    void markLost(const std::string& text);
    bool lost() const;
    // The boot failed: pop() returns Failed.
    void markFailed(const std::string& text);
    // Lets every buffer go and forgets the loss or failure (a new session).
    void clear();
    // Lets every buffer go (a pause); a loss or failure stays.
    void dropBuffers();

private:
    void end(Result why, const std::string& text);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::array<GstBuffer*, kCapacity> ring_{};
    std::size_t head_ = 0;  // oldest
    std::size_t count_ = 0;
    bool flushing_ = false;
    Result end_ = Result::Buffer;  // Lost or Failed once the session ended
    std::string endText_;
};

}  // namespace lirra::gst

/*
 * Passes GstBuffer references between threads through a ring whose live entries start at head_ and
 * run for count_ slots, wrapping at kCapacity. A reference belongs to the queue from push() until
 * pop() hands it out or the queue unrefs it. State changes under mutex_, then wake_ is notified
 * after unlocking so that pop() tests its conditions again.
 */
#include "FrameQueue.hpp"

namespace lirra::gst {

bool FrameQueue::push(GstBuffer* buffer) {
    GstBuffer* dropped = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == kCapacity) {
            dropped = ring_[head_];
            ring_[head_] = nullptr;
            head_ = (head_ + 1) % kCapacity;
            --count_;
            // The buffer now oldest follows a gap. The ring holds the only
            // reference, so its flags may change.
            GST_BUFFER_FLAG_SET(ring_[head_], GST_BUFFER_FLAG_DISCONT);
        }
        // With head_ 3 and four buffers queued, the eviction leaves head_ 0 and count_ 3, so this
        // writes slot 3, the one just emptied.
        ring_[(head_ + count_) % kCapacity] = buffer;
        ++count_;
    }
    wake_.notify_one();
    if (dropped != nullptr) gst_buffer_unref(dropped);
    return dropped == nullptr;
}

FrameQueue::Result FrameQueue::pop(GstBuffer** buffer, std::string* endText) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return flushing_ || count_ > 0 || end_ != Result::Buffer; });
    // Flushing comes before queued buffers, which stay in the ring for a later pop().
    if (flushing_) return Result::Flushing;
    if (count_ > 0) {
        *buffer = ring_[head_];
        ring_[head_] = nullptr;
        head_ = (head_ + 1) % kCapacity;
        --count_;
        return Result::Buffer;
    }
    if (endText != nullptr) *endText = endText_;
    // end_ is not reset here, so later calls return it again without waiting.
    return end_;
}

void FrameQueue::setFlushing(bool flushing) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flushing_ = flushing;
    }
    wake_.notify_all();
}

void FrameQueue::markLost(const std::string& text) {
    end(Result::Lost, text);
}

void FrameQueue::markFailed(const std::string& text) {
    end(Result::Failed, text);
}

void FrameQueue::end(Result why, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (end_ != Result::Buffer) return;  // the first end stands
        end_ = why;
        endText_ = text;
    }
    wake_.notify_all();
}

bool FrameQueue::lost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return end_ == Result::Lost;
}

void FrameQueue::clear() {
    // Must precede the lock below: dropBuffers() takes the same non-recursive mutex.
    dropBuffers();
    std::lock_guard<std::mutex> lock(mutex_);
    end_ = Result::Buffer;
    endText_.clear();
}

void FrameQueue::dropBuffers() {
    std::array<GstBuffer*, kCapacity> drop{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < count_; ++i) {
            drop[i] = ring_[(head_ + i) % kCapacity];
            ring_[(head_ + i) % kCapacity] = nullptr;
        }
        head_ = 0;
        count_ = 0;
    }
    for (GstBuffer* b : drop)
        if (b != nullptr) gst_buffer_unref(b);
}

}  // namespace lirra::gst

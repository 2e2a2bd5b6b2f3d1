#include "api/FramePool.hpp"

#include <utility>

namespace dai {

PooledFrame::~PooledFrame() = default;

// Outlives the pool while frames are out: their deleters hold it weakly.
struct FramePool::Shared {
    std::mutex mutex;
    std::vector<std::unique_ptr<PooledFrame>> free;
    // Frames kept for reuse; any beyond are freed.
    static constexpr std::size_t kMaxFree = 4;
};

FramePool::FramePool() : shared(std::make_shared<Shared>()) {}
FramePool::~FramePool() = default;

std::shared_ptr<PooledFrame> FramePool::take() {
    std::unique_ptr<PooledFrame> frame;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if(!shared->free.empty()) {
            frame = std::move(shared->free.back());
            shared->free.pop_back();
        }
    }
    if(!frame) frame = std::make_unique<PooledFrame>();
    std::weak_ptr<Shared> weak = shared;
    return std::shared_ptr<PooledFrame>(frame.release(), [weak](PooledFrame* p) {
        std::unique_ptr<PooledFrame> back(p);
        if(auto pool = weak.lock()) {
            std::lock_guard<std::mutex> lock(pool->mutex);
            if(pool->free.size() < Shared::kMaxFree) pool->free.push_back(std::move(back));
        }
    });
}

}  // namespace dai

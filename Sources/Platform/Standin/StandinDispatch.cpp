#include "lirra/standin/StandinDispatch.hpp"

namespace lirra::standin {

// Shared by the dispatch object, its queues and their worker threads; a
// worker that outlives its queue object keeps it alive.
struct StandinDispatch::Scheduler {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t pending = 0;  // submitted blocks not yet finished, all queues and main
    std::deque<std::function<void()>> mainBlocks;
    bool stopRequested = false;
    std::vector<std::string> labels;

    void submitted() {
        std::lock_guard<std::mutex> lock(mutex);
        ++pending;
    }
    void finished() {
        std::lock_guard<std::mutex> lock(mutex);
        --pending;
        changed.notify_all();
    }
};

namespace {

class StandinQueue : public platform::SerialQueue {
public:
    StandinQueue(std::string label, std::shared_ptr<StandinDispatch::Scheduler> scheduler)
        : name(std::move(label)), state(std::make_shared<State>()) {
        state->scheduler = std::move(scheduler);
        worker = std::thread([state = state] { state->run(); });
    }

    // The queue may be let go from one of its own blocks (the block held the
    // last owner of the queue): then the worker cannot be joined from itself
    // and is detached; it finishes the blocks still queued and ends.
    ~StandinQueue() override {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->closing = true;
        }
        state->wake.notify_all();
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }

    const std::string& label() const override { return name; }

    void async(std::function<void()> block) override {
        state->scheduler->submitted();
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->blocks.push_back(std::move(block));
        }
        state->wake.notify_one();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> blocks;
        bool closing = false;
        std::shared_ptr<StandinDispatch::Scheduler> scheduler;

        // Worker thread.
        void run() {
            for (;;) {
                std::function<void()> block;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    wake.wait(lock, [&] { return !blocks.empty() || closing; });
                    if (blocks.empty()) return;
                    block = std::move(blocks.front());
                    blocks.pop_front();
                }
                block();
                // Captures go before the block counts as finished, so an idle
                // system holds no stray references.
                block = nullptr;
                scheduler->finished();
            }
        }
    };

    std::string name;
    std::shared_ptr<State> state;
    std::thread worker;
};

}  // namespace

StandinDispatch::StandinDispatch() : scheduler(std::make_shared<Scheduler>()), mainThread(std::this_thread::get_id()) {}

StandinDispatch::~StandinDispatch() = default;

std::shared_ptr<platform::SerialQueue> StandinDispatch::makeSerialQueue(const std::string& label) {
    {
        std::lock_guard<std::mutex> lock(scheduler->mutex);
        scheduler->labels.push_back(label);
    }
    return std::make_shared<StandinQueue>(label, scheduler);
}

void StandinDispatch::asyncOnMain(std::function<void()> block) {
    std::lock_guard<std::mutex> lock(scheduler->mutex);
    ++scheduler->pending;
    scheduler->mainBlocks.push_back(std::move(block));
    scheduler->changed.notify_all();
}

bool StandinDispatch::isMainThread() {
    return std::this_thread::get_id() == mainThread;
}

namespace {

// Runs the oldest main-thread block, if any, with the scheduler lock released
// while it runs (the block may queue more work). Called with the lock held.
bool runOneMainBlock(StandinDispatch::Scheduler& scheduler, std::unique_lock<std::mutex>& lock) {
    if (scheduler.mainBlocks.empty()) return false;
    auto block = std::move(scheduler.mainBlocks.front());
    scheduler.mainBlocks.pop_front();
    lock.unlock();
    block();
    block = nullptr;  // destroyed outside the lock too
    lock.lock();
    --scheduler.pending;
    return true;
}

}  // namespace

void StandinDispatch::runMainLoop() {
    std::unique_lock<std::mutex> lock(scheduler->mutex);
    for (;;) {
        scheduler->changed.wait(lock, [&] {
            return !scheduler->mainBlocks.empty() || scheduler->stopRequested || (idleHook && scheduler->pending == 0);
        });
        if (runOneMainBlock(*scheduler, lock)) continue;
        if (scheduler->stopRequested) {
            scheduler->stopRequested = false;
            return;
        }
        lock.unlock();
        const bool more = idleHook();
        lock.lock();
        if (!more) return;
    }
}

bool StandinDispatch::runUntilIdle(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(scheduler->mutex);
    for (;;) {
        if (runOneMainBlock(*scheduler, lock)) continue;
        if (scheduler->pending == 0) return true;
        if (!scheduler->changed.wait_until(lock, deadline,
                                           [&] { return !scheduler->mainBlocks.empty() || scheduler->pending == 0; })) {
            return false;
        }
    }
}

void StandinDispatch::stop() {
    std::lock_guard<std::mutex> lock(scheduler->mutex);
    scheduler->stopRequested = true;
    scheduler->changed.notify_all();
}

void StandinDispatch::setIdleHook(std::function<bool()> hook) {
    idleHook = std::move(hook);
}

std::vector<std::string> StandinDispatch::queueLabels() const {
    std::lock_guard<std::mutex> lock(scheduler->mutex);
    return scheduler->labels;
}

}  // namespace lirra::standin

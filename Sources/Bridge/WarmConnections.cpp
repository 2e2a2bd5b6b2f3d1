// Warm connections between sessions and the keeper thread that closes them.
#include "WarmConnections.hpp"

#include "BridgeState.hpp"
#include "DeviceDiscovery.hpp"
#include "PipelineDefinition.hpp"
#include "Session.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace lirra {

namespace {

using Clock = std::chrono::steady_clock;

// A connection whose close threw is never called again and never destroyed
// (its destructor would try to close it once more). It is parked here for
// the life of the process instead of being dropped on the floor.
void abandonDevice(std::unique_ptr<dai::Device> device) {
    static auto* abandoned = new std::vector<std::unique_ptr<dai::Device>>();
    static std::mutex abandonedMutex;
    std::lock_guard<std::mutex> lock(abandonedMutex);
    abandoned->push_back(std::move(device));
}

// Closes connections off the host's threads, one thread ("lirra-close") per
// close: a real device close takes up to about 1.5 s (the camera's reset,
// the search for it, the joins of the connection's threads), more when the
// camera does not come back, and one that hangs must hold up nothing but an
// open of its own camera. What must not run while a camera is being closed
// (an open of it, the unload) waits for it here, bounded.
// Lock: mutex_, never held while calling depthai-core, logging, recording
// an error or joining; no other library lock is taken under it.
std::chrono::milliseconds bound();

std::string msText(std::chrono::milliseconds ms) {
    return std::to_string(ms.count()) + " ms";
}

std::string namesOf(const std::vector<std::string>& ids) {
    if (ids.empty()) return "no camera";
    std::string text = ids.size() == 1 ? "camera " : "cameras ";
    for (std::size_t i = 0; i < ids.size(); ++i) text += (i == 0 ? "" : ", ") + (ids[i].empty() ? "?" : ids[i]);
    return text;
}

class Closer {
public:
    Closer() = default;
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;

    // Unload and process exit: the camera must not be left half closed, so
    // every close still running is waited for (bounded) and joined. One
    // still running after the bound is logged and left to its thread, which
    // keeps the shared state alive.
    ~Closer() {
        // Exit or unload has begun: no host callback from here on, also not
        // from the close threads still running.
        silenceHostCallbacks();
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->stopping = true;
        }
        const bool finished = waitFor("", bound());
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->reap(done);
            for (Job& job : state_->jobs)
                if (job.thread.joinable()) job.thread.detach();
        }
        for (std::thread& t : done) t.join();
        // A close still running after the bound is left to its thread.
        if (!finished) return;
        // Every close has ended: nothing records a closed camera any more.
        releaseClosedCameras();
    }

    void close(WarmConnection connection) noexcept {
        auto holder = std::make_shared<WarmConnection>(std::move(connection));
        std::vector<std::thread> finished;
        bool started = false;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->reap(finished);
            if (!state_->stopping) {
                try {
                    state_->jobs.push_back(Job{holder->mxid, std::thread(), false});
                    const auto job = std::prev(state_->jobs.end());
                    try {
                        // The thread's last step takes the mutex, so the job
                        // it marks already holds the thread.
                        job->thread = std::thread([state = state_, job, holder] {
                            nameThisThread("lirra-close");
                            closeConnection(std::move(*holder));
                            {
                                std::lock_guard<std::mutex> doneLock(state->mutex);
                                job->done = true;
                            }
                            state->done.notify_all();
                        });
                        started = true;
                    } catch (const std::exception&) {
                        state_->jobs.erase(job);
                    }
                } catch (const std::exception&) {
                    // No room for the job: closed right here, below.
                }
            }
        }
        for (std::thread& t : finished) t.join();
        // No thread (unloading, or none could be started): closed on the
        // caller's thread.
        if (!started) closeConnection(std::move(*holder));
    }

    bool isClosing(const std::string& mxid) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->holds(mxid);
    }

    // Until no close of `mxid` (empty: of any camera) runs, at most `limit`.
    bool waitFor(const std::string& mxid, std::chrono::milliseconds limit) {
        std::vector<std::thread> finished;
        bool done = false;
        {
            std::unique_lock<std::mutex> lock(state_->mutex);
            done = state_->done.wait_for(lock, limit, [&] { return !state_->holds(mxid); });
            state_->reap(finished);
        }
        for (std::thread& t : finished) t.join();
        return done;
    }

    std::vector<std::string> closing() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->running();
    }

private:
    struct Job {
        std::string mxid;
        std::thread thread;
        bool done;  // the close has returned; the thread is about to end
    };

    // Shared with the close threads. Lock: mutex, never held while calling
    // depthai-core, logging, recording an error or joining.
    struct State {
        std::mutex mutex;
        std::condition_variable done;  // a close returned
        std::list<Job> jobs;           // closes running, and finished ones not yet joined
        bool stopping = false;         // unloading: no new close thread

        // Caller holds mutex.
        bool holds(const std::string& mxid) const {
            return std::any_of(jobs.begin(), jobs.end(),
                               [&](const Job& job) { return !job.done && (mxid.empty() || job.mxid == mxid); });
        }
        std::vector<std::string> running() const {
            std::vector<std::string> ids;
            for (const Job& job : jobs)
                if (!job.done) ids.push_back(job.mxid);
            return ids;
        }
        // Takes the threads of finished closes out, for joining without the
        // lock.
        void reap(std::vector<std::thread>& finished) {
            for (auto it = jobs.begin(); it != jobs.end();) {
                if (it->done && it->thread.joinable()) {
                    finished.push_back(std::move(it->thread));
                    it = jobs.erase(it);
                } else {
                    ++it;
                }
            }
        }
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::atomic<long long> gCloseWaitBoundMs{10000};

// Built on first use; the keeper builds it first, so that at unload (static
// destruction runs in reverse order of construction) the keeper hands over
// what is still warm before the closer waits for its closes.
std::chrono::milliseconds bound() {
    return std::chrono::milliseconds(gCloseWaitBoundMs.load());
}

Closer& closer() {
    static Closer instance;
    return instance;
}

class Keeper {
public:
    Keeper() { (void)closer(); }
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // Unload: the thread ends, joined here; what is still warm goes to the
    // closer, whose own destructor (it runs next) waits for those closes.
    ~Keeper() {
        silenceHostCallbacks();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            ++generation_;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        for (WarmConnection& c : takeAll()) closer().close(std::move(c));
    }

    bool park(WarmConnection& connection, std::chrono::milliseconds keep) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] {
                    nameThisThread("lirra-warm");
                    run();
                });
            } catch (const std::system_error&) {
                return false;
            }
        }
        parked_.push_back(Parked{std::move(connection), Clock::now() + keep});
        ++generation_;
        wake_.notify_all();
        return true;
    }

    std::optional<WarmConnection> take(const std::string& mxid, const WarmKey& key) {
        std::optional<WarmConnection> taken;
        std::vector<WarmConnection> others;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto now = Clock::now();
            // The most recently parked match that has time left.
            for (auto it = parked_.rbegin(); it != parked_.rend(); ++it) {
                if (it->expires <= now) continue;
                if (!mxid.empty() && it->connection.mxid != mxid) continue;
                if (it->connection.key != key) continue;
                taken = std::move(it->connection);
                parked_.erase(std::next(it).base());
                break;
            }
            for (Parked& p : parked_) others.push_back(std::move(p.connection));
            parked_.clear();
            ++generation_;
        }
        wake_.notify_all();
        // Every other warm connection is closed: another camera or other
        // options are wanted now. An open of one of them waits for its close
        // (waitForPendingCloses) before it looks for the camera.
        for (WarmConnection& c : others) closer().close(std::move(c));
        return taken;
    }

    bool isWarm(const std::string& mxid) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Parked& p : parked_)
            if (p.connection.mxid == mxid) return true;
        return false;
    }

    std::vector<WarmConnection> takeAll() {
        std::vector<WarmConnection> all;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Parked& p : parked_) all.push_back(std::move(p.connection));
            parked_.clear();
            ++generation_;
        }
        wake_.notify_all();
        return all;
    }

private:
    struct Parked {
        WarmConnection connection;
        Clock::time_point expires;
    };

    // The keeper thread: hands connections whose time ran out to the closer.
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stopping_) return;
            const auto now = Clock::now();
            std::vector<WarmConnection> due;
            std::optional<Clock::time_point> next;
            for (auto it = parked_.begin(); it != parked_.end();) {
                if (it->expires <= now) {
                    due.push_back(std::move(it->connection));
                    it = parked_.erase(it);
                } else {
                    next = next ? std::min(*next, it->expires) : it->expires;
                    ++it;
                }
            }
            if (!due.empty()) {
                lock.unlock();
                for (WarmConnection& c : due) closer().close(std::move(c));
                lock.lock();
                continue;
            }
            const std::uint64_t seen = generation_;
            const auto changed = [&] { return generation_ != seen; };
            if (next)
                wake_.wait_until(lock, *next, changed);
            else
                wake_.wait(lock, changed);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // the keeper thread: something changed
    std::list<Parked> parked_;
    std::uint64_t generation_ = 0;  // bumped on every change the thread acts on
    bool stopping_ = false;
    std::thread thread_;
};

// Built on first use, so that at unload (static destruction runs in reverse
// order of construction) it goes before the state it uses, and depthai-core,
// loaded before this library, is still there for the closes.
Keeper& keeper() {
    static Keeper instance;
    return instance;
}

}  // namespace

WarmKey warmKeyOf(const lirra_open_options& options) {
    WarmKey key;
    key.fps = pipelineFrameRate(options.fps);
    if (ispScaleEnabled(options)) {
        key.ispNumerator = options.isp_scale_numerator;
        key.ispDenominator = options.isp_scale_denominator;
    }
    key.orientation = static_cast<std::int32_t>(pipelineOrientation(options.orientation));
    if (options.tuning_blob_path != nullptr) key.tuningBlobPath = options.tuning_blob_path;
    return key;
}

void closeConnection(WarmConnection connection) noexcept {
    connection.controlQueue.reset();
    connection.videoQueue.reset();
    if (!connection.device) return;
    std::string failure;
    try {
        connection.device->close();
        connection.device.reset();
    } catch (const std::exception& e) {
        failure = std::string("close failed: ") + e.what();
    } catch (...) {
        failure = "close failed";
    }
    if (!failure.empty()) {
        // Found when it happens, which with the close on a thread of the
        // library is after lirra_close has returned: a failure the host met
        // since then stays the last error; the boot log gets it always.
        if (connection.failuresAtHandover)
            setErrorUnlessNewer(failure, *connection.failuresAtHandover);
        else
            setError(failure);
        bootLog("camera " + connection.mxid + ": " + failure);
        abandonDevice(std::move(connection.device));
    }
    // The camera now resets and comes back; a reopen waits for it.
    noteCameraClosed(connection.mxid);
}

void closeInBackground(WarmConnection connection) noexcept {
    closer().close(std::move(connection));
}

bool isClosing(const std::string& mxid) {
    return !mxid.empty() && closer().isClosing(mxid);
}

bool waitForPendingCloses(const std::string& mxid) {
    const std::vector<std::string> running = closer().closing();
    const bool mine =
        mxid.empty() ? !running.empty() : std::find(running.begin(), running.end(), mxid) != running.end();
    if (!mine) return true;
    const std::vector<std::string> waitedFor = mxid.empty() ? running : std::vector<std::string>{mxid};
    bootLog("waiting for the close of " + namesOf(waitedFor) + " to finish");
    const auto started = Clock::now();
    const bool done = closer().waitFor(mxid, bound());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (done)
        bootLog("close of " + namesOf(waitedFor) + " finished after " + msText(waited));
    else
        bootLog("close of " + namesOf(waitedFor) + " still running after " + msText(waited) + " - opening anyway");
    return done;
}

void setCloseWaitBoundForTesting(std::chrono::milliseconds bound) {
    gCloseWaitBoundMs.store(bound.count());
}

bool parkWarm(WarmConnection& connection, std::chrono::milliseconds keep) {
    return keeper().park(connection, keep);
}

std::optional<WarmConnection> takeWarm(const std::string& mxid, const WarmKey& key) {
    return keeper().take(mxid, key);
}

bool isWarm(const std::string& mxid) {
    return keeper().isWarm(mxid);
}

void closeAllWarm() {
    for (WarmConnection& c : keeper().takeAll()) closer().close(std::move(c));
    closer().waitFor("", bound());
}

}  // namespace lirra

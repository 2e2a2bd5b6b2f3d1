// Warm connections between sessions and the keeper thread that closes them.
#include "WarmConnections.hpp"

#include "BridgeState.hpp"
#include "DeviceDiscovery.hpp"
#include "PipelineDefinition.hpp"
#include "Session.hpp"

#include <algorithm>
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

class Keeper {
public:
    Keeper() = default;
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // Unload: the thread closes what is still warm, then ends; joined here.
    ~Keeper() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            ++generation_;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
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
        parked_.push_back(Parked{std::move(connection), Clock::now() + keep, false});
        ++generation_;
        wake_.notify_all();
        return true;
    }

    std::optional<WarmConnection> take(const std::string& mxid, const WarmKey& key) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<WarmConnection> taken;
        const auto now = Clock::now();
        // The most recently parked match that has time left.
        for (auto it = parked_.rbegin(); it != parked_.rend(); ++it) {
            if (it->evicted || it->expires <= now) continue;
            if (!mxid.empty() && it->connection.mxid != mxid) continue;
            if (it->connection.key != key) continue;
            taken = std::move(it->connection);
            parked_.erase(std::next(it).base());
            break;
        }
        // Every other warm connection is closed: another camera or other
        // options are wanted now.
        bool any = false;
        for (Parked& p : parked_) {
            any = any || !p.evicted;
            p.evicted = true;
        }
        if (any) {
            ++generation_;
            wake_.notify_all();
        }
        // The camera asked for must be off its old connection before the
        // cold open looks for it.
        if (!mxid.empty()) done_.wait(lock, [&] { return !holds(mxid); });
        return taken;
    }

    bool isWarm(const std::string& mxid) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Parked& p : parked_)
            if (!p.evicted && p.connection.mxid == mxid) return true;
        return false;
    }

    void closeAll() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (Parked& p : parked_) p.evicted = true;
        ++generation_;
        wake_.notify_all();
        done_.wait(lock, [&] { return parked_.empty() && closing_.empty(); });
    }

private:
    struct Parked {
        WarmConnection connection;
        Clock::time_point expires;
        bool evicted;  // an open wants another camera or other options
    };

    // Caller holds mutex_.
    bool holds(const std::string& mxid) const {
        for (const Parked& p : parked_)
            if (p.connection.mxid == mxid) return true;
        return std::find(closing_.begin(), closing_.end(), mxid) != closing_.end();
    }

    // The keeper thread: closes connections whose time ran out or that were
    // evicted, all of them once the keeper stops. Closes run without the
    // lock; `closing_` names them meanwhile so that an open of the same
    // camera waits for the close to finish.
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const auto now = Clock::now();
            std::vector<WarmConnection> due;
            std::optional<Clock::time_point> next;
            for (auto it = parked_.begin(); it != parked_.end();) {
                if (stopping_ || it->evicted || it->expires <= now) {
                    closing_.push_back(it->connection.mxid);
                    due.push_back(std::move(it->connection));
                    it = parked_.erase(it);
                } else {
                    next = next ? std::min(*next, it->expires) : it->expires;
                    ++it;
                }
            }
            if (!due.empty()) {
                lock.unlock();
                for (WarmConnection& c : due) closeConnection(std::move(c));
                lock.lock();
                closing_.clear();
                done_.notify_all();
                continue;
            }
            done_.notify_all();
            if (stopping_) return;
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
    std::condition_variable done_;  // openers and closeAll: closes finished
    std::list<Parked> parked_;
    std::vector<std::string> closing_;  // ids being closed by the thread now
    std::uint64_t generation_ = 0;      // bumped on every change the thread acts on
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
    try {
        connection.device->close();
        connection.device.reset();
    } catch (const std::exception& e) {
        setError(std::string("close failed: ") + e.what());
        abandonDevice(std::move(connection.device));
    } catch (...) {
        setError("close failed");
        abandonDevice(std::move(connection.device));
    }
    // The camera now resets and comes back; a reopen waits for it.
    noteCameraClosed(connection.mxid);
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
    keeper().closeAll();
}

}  // namespace lirra

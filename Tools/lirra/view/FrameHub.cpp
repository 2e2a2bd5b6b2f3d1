/*
 * Carries camera frames from the pump thread to viewers as JPEGs. The pump copies a frame, reduced
 * if the pages show it smaller, into a single slot; the encoder thread swaps it out, compresses it
 * without the lock and publishes the result as a shared picture. Sequence numbers tell each
 * waiting side whether something new has come, so a slow side skips frames instead of queueing
 * them. Snapshots take a separate full-size copy and bypass the encoder. The listener has to be
 * set before the encoder thread starts, because it is read without the lock.
 */
#include "FrameHub.hpp"

#include <turbojpeg.h>

#include <time.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace lirra::tool::view {
namespace {

// Counts only the calling thread's CPU time, so waiting for a lock costs nothing here. Two
// readings can be subtracted only when both were taken on the same thread.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Compresses NV12 as 4:2:0 JPEG. libjpeg-turbo takes planar chroma, so the
// interleaved plane is split first (a quarter of the frame's bytes).
class JpegEncoder {
public:
    explicit JpegEncoder(int quality) : quality_(quality), handle_(tjInitCompress()) {
        if (handle_ == nullptr) throw std::runtime_error("cannot start the JPEG encoder");
    }
    ~JpegEncoder() {
        if (buffer_ != nullptr) tjFree(buffer_);
        tjDestroy(handle_);
    }
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Expects tightly packed NV12: rows of exactly w bytes, with the interleaved chroma right
    // after the luma. On failure it returns false and leaves 'out' untouched.
    bool encode(const Nv12Frame& f, std::string& out) {
        const int w = f.width, h = f.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
        u_.resize(static_cast<std::size_t>(cw) * ch);
        v_.resize(static_cast<std::size_t>(cw) * ch);
        const std::uint8_t* uv = f.data.data() + static_cast<std::size_t>(w) * h;
        for (int row = 0; row < h / 2; ++row) {
            const std::uint8_t* src = uv + static_cast<std::size_t>(row) * w;
            std::uint8_t* du = u_.data() + static_cast<std::size_t>(row) * cw;
            std::uint8_t* dv = v_.data() + static_cast<std::size_t>(row) * cw;
            for (int x = 0; x < w / 2; ++x) {
                du[x] = src[2 * x];
                dv[x] = src[2 * x + 1];
            }
        }
        // The worst-case size for these dimensions. The buffer only grows, so frames of a steady
        // size reuse one allocation.
        const unsigned long need = tjBufSize(w, h, TJSAMP_420);
        if (need > capacity_) {
            if (buffer_ != nullptr) tjFree(buffer_);
            buffer_ = tjAlloc(static_cast<int>(need));
            // Zero after a failed allocation makes the next call try again instead of compressing
            // into a null buffer.
            capacity_ = buffer_ != nullptr ? need : 0;
            if (buffer_ == nullptr) return false;
        }
        const unsigned char* planes[3] = {f.data.data(), u_.data(), v_.data()};
        const int strides[3] = {w, cw, cw};
        // Goes in as the room available and comes back as the length of the JPEG. With
        // TJFLAG_NOREALLOC the library may not enlarge the buffer, which is why the worst case was
        // reserved above.
        unsigned long size = capacity_;
        if (tjCompressFromYUVPlanes(handle_, planes, w, strides, h, TJSAMP_420, &buffer_, &size, quality_,
                                    TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0)
            return false;
        out.assign(reinterpret_cast<const char*>(buffer_), size);
        return true;
    }

private:
    const int quality_;
    tjhandle handle_;
    unsigned char* buffer_ = nullptr;
    unsigned long capacity_ = 0;
    std::vector<std::uint8_t> u_, v_;
};

// Samples every eighth pixel of every eighth row, which is enough for an average: 1920 x 1080
// takes 240 x 135 = 32400 reads instead of about two million.
double meanLuma(const Nv12Frame& f) {
    double sum = 0;
    long long n = 0;
    for (int y = 0; y < f.height; y += 8) {
        const std::uint8_t* row = f.data.data() + static_cast<std::size_t>(y) * f.width;
        for (int x = 0; x < f.width; x += 8, ++n) sum += row[x];
    }
    return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

// Copies a frame reduced by the whole factor k >= 2: each luma sample is the
// mean of the 2 x 2 at the corner of its k x k block (enough against
// aliasing at the factors a page asks for, and it reads only half the
// rows), each chroma pair the one at that corner.
void reduceInto(Nv12Frame& out, const std::uint8_t* y, int yStride, const std::uint8_t* uv, int uvStride, int w, int h,
                int k) {
    // Rounded down to even, since each chroma pair covers 2 x 2 luma samples. At k = 8, 1920 x
    // 1080 gives 240 x 135, which becomes 240 x 134.
    const int ow = (w / k) & ~1, oh = (h / k) & ~1;
    out.width = ow;
    out.height = oh;
    out.data.resize(static_cast<std::size_t>(ow) * oh * 3 / 2);
    std::uint8_t* dy = out.data.data();
    for (int r = 0; r < oh; ++r) {
        const std::uint8_t* s0 = y + static_cast<std::size_t>(r) * k * yStride;
        const std::uint8_t* s1 = s0 + yStride;
        std::uint8_t* d = dy + static_cast<std::size_t>(r) * ow;
        for (int c = 0; c < ow; ++c) {
            const int x = c * k;
            // Adding 2 before the shift rounds to nearest: 10 + 11 + 11 + 11 = 43 gives 11, where
            // plain truncation would give 10.
            d[c] = static_cast<std::uint8_t>((s0[x] + s0[x + 1] + s1[x] + s1[x + 1] + 2) >> 2);
        }
    }
    std::uint8_t* duv = dy + static_cast<std::size_t>(ow) * oh;
    for (int r = 0; r < oh / 2; ++r) {
        // The chroma plane has half the rows and half the pairs, so stepping k rows and k pairs in
        // it matches 2k luma samples each way. With k = 2, output pair 3 comes from bytes 12 and
        // 13, which keeps the two chroma bytes in order.
        const std::uint8_t* s = uv + static_cast<std::size_t>(r) * k * uvStride;
        std::uint8_t* d = duv + static_cast<std::size_t>(r) * ow;
        for (int c = 0; c < ow / 2; ++c) {
            d[2 * c] = s[2 * c * k];
            d[2 * c + 1] = s[2 * c * k + 1];
        }
    }
}

}  // namespace

int reductionFactor(int width, int height, int displayWidth, int displayHeight) {
    if (displayWidth <= 0 || displayHeight <= 0 || width <= 0 || height <= 0) return 1;
    // The smaller ratio wins, so that neither side falls below the display. 3840 x 2160 shown at
    // 960 x 600 gives min(4, 3) = 3, hence 1280 x 720. A frame smaller than the display gives 0,
    // which is raised to 1 below.
    int k = std::min(width / displayWidth, height / displayHeight);
    return std::max(1, std::min(k, 16));
}

FrameHub::FrameHub(int quality) : quality_(quality) {
    // One counter per bucket from the start, because delivered() indexes this vector without a
    // check.
    stats_.deliveryCounts.assign(deliveryBucketEnds().size(), 0);
}

FrameHub::~FrameHub() {
    shutdown();
}

void FrameHub::setListener(std::function<void()> listener) {
    listener_ = std::move(listener);
}

void FrameHub::setDisplaySize(int width, int height) {
    displayWidth_.store(std::max(0, width));
    displayHeight_.store(std::max(0, height));
}

std::shared_ptr<const JpegFrame> FrameHub::latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

// Call once: assigning to a std::thread that is still joinable terminates the process.
void FrameHub::start() {
    encoder_ = std::thread([this] { run(); });
}

// May be called again, as the destructor does, since a joined thread is no longer joinable. It
// must not be called from the listener, which runs on the encoder thread and would have that
// thread join itself.
void FrameHub::shutdown() {
    {
        // The flag changes under the lock so that a waiter cannot test it, miss the notification
        // and then sleep on.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    frameArrived_.notify_all();
    jpegPublished_.notify_all();
    if (encoder_.joinable()) encoder_.join();
}

void FrameHub::onFrame(const std::uint8_t* y, int yStride, const std::uint8_t* uv, int uvStride, int width,
                       int height) {
    const auto arrived = std::chrono::steady_clock::now();  // delivery is timed from here, copy included
    const bool watched = viewers_.load() > 0, snapshotWanted = snapshotWaiters_.load() > 0;
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.framesSeen;
    // The frame is counted as seen even when nobody wants it and no copy is made.
    if ((!watched && !snapshotWanted) || y == nullptr || uv == nullptr || width <= 0 || height <= 0) return;
    if (watched) {
        // One copy, reduced to what the pages show; a frame not yet encoded
        // is simply replaced by the newer one.
        const double before = threadCpuSeconds();
        const int k = reductionFactor(width, height, displayWidth_.load(), displayHeight_.load());
        if (k > 1)
            reduceInto(slot_, y, yStride, uv, uvStride, width, height, k);
        else
            slot_.assign(y, yStride, uv, uvStride, width, height);
        ++slotSequence_;
        slotArrived_ = arrived;
        stats_.copyCpuSeconds += threadCpuSeconds() - before;
    }
    // Independent of the slot above: a snapshot keeps the full size even while viewers get a
    // reduced picture.
    if (snapshotWanted) {
        snapshotFrame_.assign(y, yStride, uv, uvStride, width, height);
        ++snapshotSequence_;
    }
    // The encoder and the snapshots share this condition variable, so waking just one could wake
    // the wrong one.
    frameArrived_.notify_all();
}

// The token holds a null pointer and exists for its deleter, which runs when the last copy goes.
// It therefore tests as false while still counting, and it must not outlive the hub.
std::shared_ptr<void> FrameHub::watch() {
    viewers_.fetch_add(1);
    return std::shared_ptr<void>(nullptr, [this](void*) { viewers_.fetch_sub(1); });
}

// Returns the newest picture, not the one following 'after': a viewer that has 5 when 9 is out
// gets 9 and never sees 6 to 8.
std::shared_ptr<const JpegFrame> FrameHub::next(long long after, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    jpegPublished_.wait_for(lock, timeout, [&] { return stopping_ || (latest_ && latest_->sequence > after); });
    if (stopping_ || !latest_ || latest_->sequence <= after) return nullptr;
    return latest_;
}

// The waiter is counted before the wait begins, because onFrame copies a full frame only when it
// sees that count. Comparing with the sequence read at the start keeps a frame left over from an
// earlier snapshot from being returned.
bool FrameHub::snapshot(Nv12Frame& out, std::chrono::milliseconds timeout) {
    snapshotWaiters_.fetch_add(1);
    std::unique_lock<std::mutex> lock(mutex_);
    const long long start = snapshotSequence_;
    const bool got = frameArrived_.wait_for(lock, timeout,
                                            [&] { return stopping_ || noMoreFrames_ || snapshotSequence_ != start; }) &&
                     !stopping_ && snapshotSequence_ != start;
    if (got) out = snapshotFrame_;
    lock.unlock();
    snapshotWaiters_.fetch_sub(1);
    return got;
}

void FrameHub::noMoreFrames() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        noMoreFrames_ = true;
    }
    frameArrived_.notify_all();
}

void FrameHub::delivered(std::chrono::steady_clock::time_point arrived) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count();
    const auto& ends = deliveryBucketEnds();
    // The last end is left out of the search, so anything above 1000 ms lands on the last bucket.
    // A delivery of 0.7 ms goes to index 1, whose end is 1.0 ms.
    const auto bucket =
        static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end() - 1, seconds * 1000.0) - ends.begin());
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.deliveries;
    stats_.deliverySeconds += seconds;
    stats_.deliveryMaxSeconds = std::max(stats_.deliveryMaxSeconds, seconds);
    ++stats_.deliveryCounts[bucket];
}

// The ends must stay in rising order for the binary search in delivered(). The list is built once,
// on first use, and C++ makes that initialization thread-safe.
const std::vector<double>& deliveryBucketEnds() {
    // Half a millisecond up to 10 ms, then coarser: a percentile is read to
    // within a bucket.
    static const std::vector<double> ends = [] {
        std::vector<double> e;
        for (int i = 1; i <= 20; ++i) e.push_back(0.5 * i);
        for (int ms = 11; ms <= 50; ++ms) e.push_back(ms);
        for (int ms = 55; ms <= 200; ms += 5) e.push_back(ms);
        for (int ms = 250; ms <= 1000; ms += 50) e.push_back(ms);
        e.push_back(1e9);  // everything longer
        return e;
    }();
    return ends;
}

// Adds up buckets until the share is reached: counts of 1, 2, 1 with share 0.5 need 2 of 4, which
// the second bucket reaches, so the answer is 1.0 ms.
double deliveryPercentileMs(const std::vector<long long>& counts, double share) {
    long long total = 0;
    for (const long long n : counts) total += n;
    if (total == 0) return 0;
    const auto& ends = deliveryBucketEnds();
    long long seen = 0;
    for (std::size_t i = 0; i < counts.size() && i < ends.size(); ++i) {
        seen += counts[i];
        if (static_cast<double>(seen) >= share * static_cast<double>(total)) return ends[i];
    }
    return ends.back();
}

EncoderStats FrameHub::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    EncoderStats s = stats_;
    // The live counts are kept in atomics outside stats_, so they are filled into the copy here.
    s.viewers = viewers_.load();
    s.snapshotsWaiting = snapshotWaiters_.load();
    return s;
}

void FrameHub::run() {
    JpegEncoder encoder(quality_);
    Nv12Frame work;
    long long seen = 0;
    long long published = 0;
    std::chrono::steady_clock::time_point arrived;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            frameArrived_.wait(lock, [&] { return stopping_ || slotSequence_ != seen; });
            if (stopping_) return;
            // Swapping keeps the lock short and hands the previous buffer back to the slot for the
            // pump to reuse.
            std::swap(work, slot_);
            // Frames that replaced each other during the last encode count as one: going from 4 to
            // 7 leads to a single encode.
            seen = slotSequence_;
            arrived = slotArrived_;
        }
        if (viewers_.load() == 0) continue;  // the last viewer left meanwhile
        const double before = threadCpuSeconds();
        auto jpeg = std::make_shared<JpegFrame>();
        // A failed encode publishes nothing and uses up no sequence number, so viewers keep the
        // previous picture.
        if (!encoder.encode(work, jpeg->bytes)) continue;
        jpeg->width = work.width;
        jpeg->height = work.height;
        jpeg->sequence = ++published;
        jpeg->arrived = arrived;
        const double luma = meanLuma(work);
        const double spent = threadCpuSeconds() - before;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Viewers still sending the previous picture hold their own reference, so replacing it
            // here does not disturb them.
            latest_ = std::move(jpeg);
            ++stats_.framesEncoded;
            stats_.encodeCpuSeconds += spent;
            stats_.meanLuma = luma;
            stats_.encodedWidth = work.width;
            stats_.encodedHeight = work.height;
        }
        jpegPublished_.notify_all();
        // Called without the lock, so the listener can call latest(), which takes it.
        if (listener_) listener_();
    }
}

}  // namespace lirra::tool::view

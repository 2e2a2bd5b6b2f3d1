// Frames for the page: the frame pump hands each frame over, one encoder
// thread turns the newest into a JPEG, and every viewer takes the newest
// JPEG when it is ready for one.
//
// Size: the JPEG is only as large as the largest picture a page displays
// (setDisplaySize); the pump thread reduces the frame by a whole factor
// while it copies it, so a 4K frame shown 960 px wide costs a 960 px copy
// and encode. Snapshots always get the full frame.
//
// Threads: onFrame runs on the library's frame pump and only copies the
// frame (and only while someone watches or a snapshot waits); the encoder
// thread compresses it once, however many viewers there are; viewers wait
// on their own threads. A slow viewer only skips frames: nothing waits for
// it. Lock: 'mutex_' guards the hand-over slot, the published JPEG and the
// counters; no one holds it while copying out big data except onFrame's
// single memcpy into the slot, and never while encoding or writing to a
// socket.
#pragma once

#include "ImageFiles.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lirra::tool::view {

struct JpegFrame {
    long long sequence = 0;  // 1, 2, ... in the order they were encoded
    int width = 0;
    int height = 0;
    std::string bytes;
    // When the frame pump handed the frame over: a picture's delivery is
    // measured from here to the page's acknowledgement.
    std::chrono::steady_clock::time_point arrived;
};

struct EncoderStats {
    long long framesSeen = 0;     // frames the pump handed over
    long long framesEncoded = 0;  // JPEG encodes (at most one per frame)
    double encodeCpuSeconds = 0;  // encoder thread CPU time
    int viewers = 0;
    double meanLuma = 0;        // of the newest encoded frame, 0..255
    double copyCpuSeconds = 0;  // pump thread time spent copying (and reducing) frames
    int encodedWidth = 0;       // of the newest JPEG
    int encodedHeight = 0;
    // Pictures a page acknowledged having whole, their total time from the
    // pump's hand-over to the acknowledgement, the longest, and how many
    // fell in each bucket of deliveryBucketEnds() (for percentiles).
    long long deliveries = 0;
    double deliverySeconds = 0;
    double deliveryMaxSeconds = 0;
    std::vector<long long> deliveryCounts;
    int snapshotsWaiting = 0;  // snapshots waiting for the next frame
};

// The upper ends (ms) of the buckets deliveries are counted in, rising; the
// last bucket takes everything longer.
const std::vector<double>& deliveryBucketEnds();
// The time (ms) within which 'share' (0..1) of the deliveries counted in
// 'counts' came: the upper end of the bucket that reaches it; 0 when none
// was counted.
double deliveryPercentileMs(const std::vector<long long>& counts, double share);

// The whole factor a frame is reduced by so that it still covers a display
// of displayWidth x displayHeight pixels (0: no display size known, full
// size).
int reductionFactor(int width, int height, int displayWidth, int displayHeight);

class FrameHub {
public:
    explicit FrameHub(int quality = 80);
    ~FrameHub();
    FrameHub(const FrameHub&) = delete;
    FrameHub& operator=(const FrameHub&) = delete;

    void start();
    // Called on the encoder thread after each new JPEG is published (set
    // before start; must not block).
    void setListener(std::function<void()> listener);
    // The largest picture any page shows, in device pixels (0, 0: full size).
    void setDisplaySize(int width, int height);
    std::shared_ptr<const JpegFrame> latest() const;
    // Wakes every waiting viewer and snapshot and joins the encoder.
    void shutdown();

    // Frame pump thread.
    void onFrame(const std::uint8_t* y, int yStride, const std::uint8_t* uv, int uvStride, int width, int height);

    // A viewer counts while the returned token lives.
    std::shared_ptr<void> watch();
    // Waits until a JPEG newer than 'after' exists (or shutdown / timeout);
    // returns it, or nullptr.
    std::shared_ptr<const JpegFrame> next(long long after, std::chrono::milliseconds timeout);
    // Waits for the next frame from the pump (copied), or nothing after the
    // timeout, shutdown or noMoreFrames().
    bool snapshot(Nv12Frame& out, std::chrono::milliseconds timeout);
    // The camera is gone: waiting snapshots end now and later ones do not
    // wait (any thread).
    void noMoreFrames();

    EncoderStats stats() const;
    // A page acknowledged a picture the pump handed over at 'arrived' (any
    // thread).
    void delivered(std::chrono::steady_clock::time_point arrived);

private:
    void run();

    const int quality_;
    std::atomic<int> viewers_{0};
    std::atomic<int> snapshotWaiters_{0};
    std::atomic<int> displayWidth_{0};
    std::atomic<int> displayHeight_{0};
    std::function<void()> listener_;

    mutable std::mutex mutex_;
    std::condition_variable frameArrived_;               // encoder and snapshots wait here
    std::condition_variable jpegPublished_;              // viewers wait here
    Nv12Frame slot_;                                     // guarded: newest frame not yet encoded
    long long slotSequence_ = 0;                         // guarded
    std::chrono::steady_clock::time_point slotArrived_;  // guarded
    Nv12Frame snapshotFrame_;                            // guarded: copied only while a snapshot waits
    long long snapshotSequence_ = 0;                     // guarded
    std::shared_ptr<const JpegFrame> latest_;            // guarded
    bool stopping_ = false;                              // guarded
    bool noMoreFrames_ = false;                          // guarded
    EncoderStats stats_;                                 // guarded
    std::thread encoder_;
};

}  // namespace lirra::tool::view

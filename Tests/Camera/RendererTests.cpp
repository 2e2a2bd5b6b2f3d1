// Drawing frames: the layout of the NV12 buffer, the reuse of a buffer that
// already holds a picture (only the overlays' rectangles restored), and the
// scene's response at the reference settings.
#include <gtest/gtest.h>

#include <vector>

#include "CameraTestSupport.hpp"

using namespace cameratest;

namespace {

// Apart from the size, everything stays at the defaults, which are the reference settings, so the
// bars have their designed levels.
PictureSettings hd() {
    PictureSettings s;
    s.width = kW;
    s.height = kH;
    return s;
}

// The yardstick for the reuse tests: an empty buffer with a new canvas has no earlier picture to
// build on, so all of it is drawn. The index must match the frame compared, because the overlays
// and the counter depend on it.
std::vector<std::uint8_t> fresh(FrameRenderer& renderer, const PictureSettings& s, long long index) {
    std::vector<std::uint8_t> nv12;
    Canvas canvas;
    renderer.render(s, index, nv12, canvas);
    return nv12;
}

}  // namespace

// NV12 stores one chroma pair for each 2 x 2 block of pixels, so both sides must be even. 551 x
// 311 becomes 552 x 312, and a side of 0 still gives 2, so the smallest frame takes 2 x 2 x 3 / 2
// = 6 bytes.
TEST(Renderer, FramesAreTightNv12RoundedUpToEvenSizes) {
    FrameRenderer renderer;
    const struct { int w, h, ew, eh; } cases[] = {{960, 540, 960, 540}, {551, 311, 552, 312}, {0, 1, 2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        PictureSettings s;
        s.width = c.w;
        s.height = c.h;
        std::vector<std::uint8_t> nv12;
        Canvas canvas;
        const FrameLayout layout = renderer.render(s, 0, nv12, canvas);
        EXPECT_EQ(layout.width, c.ew);
        EXPECT_EQ(layout.height, c.eh);
        EXPECT_EQ(layout.chromaOffset(), static_cast<std::size_t>(c.ew) * c.eh);
        EXPECT_EQ(nv12.size(), layout.size());
        EXPECT_EQ(layout.size(), static_cast<std::size_t>(c.ew) * c.eh * 3 / 2);
    }
}

TEST(Renderer, AReusedBufferShowsExactlyWhatAFreshOneShows) {
    FrameRenderer renderer;
    std::vector<std::uint8_t> buffer;
    Canvas canvas;
    PictureSettings s = hd();
    renderer.render(s, 7, buffer, canvas);
    const std::uint8_t* storage = buffer.data();
    // The same settings: the overlays move and the counter changes.
    renderer.render(s, 1234, buffer, canvas);
    // The address shows that the storage was kept; the comparison below shows that no trace of
    // frame 7's overlays is left in it.
    EXPECT_EQ(buffer.data(), storage) << "a warm buffer is drawn in place";
    EXPECT_TRUE(buffer == fresh(renderer, s, 1234));
    // Other settings, another background: the buffer is filled whole.
    s.brightness = 4;
    s.orientation = Orientation::Rotate180;
    renderer.render(s, 1235, buffer, canvas);
    EXPECT_TRUE(buffer == fresh(renderer, s, 1235));
    // A smaller picture fits in the same storage.
    s.width = 480;
    // This needs 480 x 270 x 3 / 2 = 194400 bytes of the 777600 already held, and a vector that
    // shrinks keeps its storage.
    s.height = 270;
    renderer.render(s, 1236, buffer, canvas);
    EXPECT_EQ(buffer.data(), storage);
    EXPECT_TRUE(buffer == fresh(renderer, s, 1236));
}

TEST(Renderer, AResetCanvasHasItsBufferFilledWhole) {
    FrameRenderer renderer;
    std::vector<std::uint8_t> buffer;
    Canvas canvas;
    const PictureSettings s = hd();
    renderer.render(s, 1, buffer, canvas);
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0x5a});  // written by someone else
    // The canvas stands for what the buffer already shows. Without the reset, frame 2 has the same
    // settings as frame 1, so only the overlays' rectangles would be restored and the 0x5a bytes
    // would remain elsewhere.
    canvas.reset();
    renderer.render(s, 2, buffer, canvas);
    EXPECT_TRUE(buffer == fresh(renderer, s, 2));
}

TEST(Renderer, MirrorAndFlipMoveTheBarsAndTheRamp) {
    FrameRenderer renderer;
    // Luma of the bars from left to right in the unmirrored picture, white first and black last.
    const int designed[8] = {235, 210, 170, 145, 106, 81, 41, 16};
    const struct {
        Orientation orientation;
        bool mirrored, flipped;
    } cases[] = {{Orientation::Normal, false, false},
                 {Orientation::HorizontalMirror, true, false},
                 {Orientation::VerticalFlip, false, true},
                 {Orientation::Rotate180, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.orientation));
        PictureSettings s = hd();
        s.orientation = c.orientation;
        Picture p;
        Canvas canvas;
        p.layout = renderer.render(s, 0, p.nv12, canvas);
        // The sampled row must lie within the bars: 270 when they are at the top, 540 - 180 = 360
        // when the flip puts them at the bottom. Mirroring reverses the order, so bar 0 is then
        // expected to show entry 7, which is 16.
        const int barsY = c.flipped ? kH - kH / 3 : kH / 2;
        for (int i = 0; i < 8; ++i) {
            EXPECT_NEAR(patch(p, barX(i), barsY).mean, designed[c.mirrored ? 7 - i : i], 1.5) << "bar " << i;
        }
        const int rampY = c.flipped ? 12 : kH - 12;
        // Columns 2 and 957 are each other's mirror images, so mirroring swaps the two readings.
        // The ramp rises to the right when it is not mirrored.
        const int left = p.luma(2, rampY), right = p.luma(kW - 3, rampY);
        if (c.mirrored) {
            EXPECT_GT(left, right);
        } else {
            EXPECT_LT(left, right);
        }
    }
}

// Default settings must pass every bar colour through unchanged, with no blur; the levels other
// tests expect rest on this.
TEST(SensorResponse, AtTheReferenceSettingsTheSceneIsAsDesigned) {
    const PictureSettings reference;
    for (const Yuv& c : kBarColours) {
        const Yuv out = develop(c, reference);
        EXPECT_EQ(out.y, c.y);
        EXPECT_EQ(out.u, c.u);
        EXPECT_EQ(out.v, c.v);
    }
    EXPECT_EQ(defocusRadius(reference), 0);
    // Bright regions hold more light than the frame, dark ones less.
    const double frame = sceneLight(0, 0, 1, 1);
    // The corners are fractions of the frame. A bar is 0.125 wide, so 0 to 0.1 lies within the
    // white bar and 0.9 to 1 within the black one.
    EXPECT_GT(sceneLight(0, 0, 0.1, 0.5), frame);
    EXPECT_LT(sceneLight(0.9, 0, 1, 0.5), frame);
    EXPECT_DOUBLE_EQ(sceneLight(0.5, 0.5, 0.5, 0.5), frame);  // empty: the whole frame
}

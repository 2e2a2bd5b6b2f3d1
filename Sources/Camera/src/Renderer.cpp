/*
 * Draws numbered NV12 test frames: a still scene of colour bars over a luma ramp, with a moving
 * square and an eight-digit counter on top. The scene is built once per distinct settings value
 * and cached; each frame then repairs only the areas the previous one drew over, or copies the
 * whole scene when the settings or buffer size changed. That shortcut relies on the canvas and the
 * pixel buffer staying paired between calls, with nobody else writing to the buffer. Geometry is
 * worked out in normal orientation and converted to output coordinates just before drawing.
 */
#include "lirra/camera/Renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lirra::camera {

namespace {

using Rect = PixelRect;

// Only u and v are read; the ramp computes its own luma for each column.
constexpr Yuv kRampChroma{0, 128, 128};
constexpr Yuv kMarker{145, 54, 34};
constexpr Yuv kBoxBack{16, 128, 128};
constexpr Yuv kBoxDigit{235, 128, 128};

// 3x5 digit font, rows top to bottom, bit 2 = left column.
constexpr std::uint8_t kFont[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};
constexpr int kDigits = 8;

// Rounds down to an even number, so 135 becomes 134. Rectangle edges must be even because one NV12
// chroma pair covers 2x2 pixels.
int even(int v) {
    return v & ~1;
}

// A half turn equals mirroring both axes, so Rotate180 counts here and in vflip.
bool hflip(Orientation o) {
    return o == Orientation::HorizontalMirror || o == Orientation::Rotate180;
}

bool vflip(Orientation o) {
    return o == Orientation::VerticalFlip || o == Orientation::Rotate180;
}

// Normal-orientation rectangle to output coordinates.
Rect orient(Rect r, const PictureSettings& s) {
    Rect o = r;
    if (hflip(s.orientation)) {
        // Mirroring swaps the edges: with width 1920, columns 16..32 become 1888..1904. An even
        // width keeps even edges even.
        o.x0 = s.width - r.x1;
        o.x1 = s.width - r.x0;
    }
    if (vflip(s.orientation)) {
        o.y0 = s.height - r.y1;
        o.y1 = s.height - r.y0;
    }
    // Clipping keeps fill and restore inside the buffer. A rectangle wholly outside ends up with
    // x1 <= x0 or y1 <= y0, which both of them skip.
    o.x0 = std::max(0, o.x0);
    o.y0 = std::max(0, o.y0);
    o.x1 = std::min(s.width, o.x1);
    o.y1 = std::min(s.height, o.y1);
    return o;
}

// Paints a half-open rectangle, x1 and y1 excluded, in both planes. The chroma loops halve the
// edges, so odd edges would colour a different area than the luma.
void fill(std::uint8_t* nv12, int w, int h, const Rect& r, Yuv c) {
    if (r.x1 <= r.x0 || r.y1 <= r.y0) return;
    for (int y = r.y0; y < r.y1; ++y)
        std::memset(nv12 + static_cast<std::size_t>(y) * w + r.x0, c.y, static_cast<std::size_t>(r.x1 - r.x0));
    // The interleaved UV plane follows the w * h luma bytes. Its rows are also w bytes long, w / 2
    // pairs, but there are half as many.
    std::uint8_t* uv = nv12 + static_cast<std::size_t>(w) * h;
    for (int y = r.y0 / 2; y < r.y1 / 2; ++y) {
        std::uint8_t* row = uv + static_cast<std::size_t>(y) * w;
        for (int x = r.x0 / 2; x < r.x1 / 2; ++x) {
            row[2 * x] = c.u;
            row[2 * x + 1] = c.v;
        }
    }
}

void restore(std::uint8_t* dst, const std::uint8_t* src, int w, int h, const Rect& r) {
    if (r.x1 <= r.x0 || r.y1 <= r.y0) return;
    const std::size_t n = static_cast<std::size_t>(r.x1 - r.x0);
    for (int y = r.y0; y < r.y1; ++y) {
        const std::size_t off = static_cast<std::size_t>(y) * w + r.x0;
        std::memcpy(dst + off, src + off, n);
    }
    const std::size_t uvBase = static_cast<std::size_t>(w) * h;
    for (int y = r.y0 / 2; y < r.y1 / 2; ++y) {
        // x0 is not halved here: pixels 16..31 use pairs 8..15, which are bytes 16..31 of the
        // chroma row.
        const std::size_t off = uvBase + static_cast<std::size_t>(y) * w + r.x0;
        std::memcpy(dst + off, src + off, n);
    }
}

}  // namespace

// A finished scene and the exact settings it was built from. Canvases share it and recognise it by
// pointer, so its pixels must not change once it is handed out.
struct PictureBackground {
    PictureSettings key;
    std::vector<std::uint8_t> nv12;
};

Canvas::Canvas() = default;
Canvas::~Canvas() = default;
Canvas::Canvas(Canvas&&) noexcept = default;
Canvas& Canvas::operator=(Canvas&&) noexcept = default;

void Canvas::reset() {
    // Without a background the next render cannot match its pointer and copies the full scene.
    // Call this after anything else has altered the pixel buffer.
    background_.reset();
    dirty_.clear();
}

FrameRenderer::FrameRenderer() = default;
FrameRenderer::~FrameRenderer() = default;

namespace {

// One row of the scene in normal orientation, full width, as doubles so
// that blur and sharpening work before the values are quantised.
struct SceneRow {
    std::vector<double> y, u, v;
    explicit SceneRow(int w) : y(w), u(w), v(w) {}
};

// Rows whose share is 0 or 1 up to rounding are copied whole.
double snapShare(double t) {
    // The running sum in boxBlur can leave tiny residues, which would defeat the exact comparisons
    // with 0.0 and 1.0 in background().
    if (std::abs(t) < 1e-9) return 0.0;
    if (std::abs(t - 1.0) < 1e-9) return 1.0;
    return t;
}

}  // namespace

// Returns the cached scene for these settings or builds it. Width and height must already be even,
// as render() ensures. It takes no lock itself, so calls on one renderer must not overlap.
std::shared_ptr<const PictureBackground> FrameRenderer::background(const PictureSettings& s) {
    for (auto& b : cache_) {
        if (b->key == s) return b;
    }
    auto bg = std::make_shared<PictureBackground>();
    bg->key = s;
    const int w = s.width, h = s.height;
    bg->nv12.resize(static_cast<std::size_t>(w) * h * 3 / 2);
    const int barsBottom = even(h * 3 / 4);

    // The two bands in normal orientation, developed, blurred by the lens
    // and sharpened by the ISP (luma only), each along x.
    SceneRow bars(w), ramp(w);
    Yuv barColour[8];
    for (int i = 0; i < 8; ++i) barColour[i] = develop(kBarColours[i], s);
    for (int nx = 0; nx < w; ++nx) {
        const Yuv b = barColour[std::min(7, nx * 8 / w)];
        // Dividing by w - 1 lets the last column reach 235. At width 1920, column 960 gives 16 +
        // 109 = 125 before exposure.
        const Yuv r = develop(
            Yuv{static_cast<std::uint8_t>(16 + (w > 1 ? nx * 219 / (w - 1) : 0)), kRampChroma.u, kRampChroma.v}, s);
        bars.y[nx] = b.y, bars.u[nx] = b.u, bars.v[nx] = b.v;
        ramp.y[nx] = r.y, ramp.u[nx] = r.u, ramp.v[nx] = r.v;
    }
    const int blur = defocusRadius(s);
    const int sharpRadius = std::max(1, w / 960);
    const double sharpAmount = 0.4 * std::clamp(s.sharpness, 0, 4);
    std::vector<double> tmp;
    // Each band is constant along y, so one blurred row stands for all its rows and no
    // two-dimensional blur is needed.
    for (SceneRow* row : {&bars, &ramp}) {
        for (auto* plane : {&row->y, &row->u, &row->v}) defocus(*plane, blur, tmp);
        sharpen(row->y, sharpRadius, sharpAmount, tmp);
    }
    // Along y the picture changes only at the band border: the share of the
    // ramp band in each row, blurred and sharpened the same way.
    std::vector<double> share(static_cast<std::size_t>(h)), chromaShare;
    for (int ny = 0; ny < h; ++ny) share[static_cast<std::size_t>(ny)] = ny < barsBottom ? 0.0 : 1.0;
    defocus(share, blur, tmp);
    // Copied before sharpening so that chroma is blurred but never sharpened. Sharpening pushes
    // the luma share past 0 and 1: a hard edge with radius 1 and amount 0.4 gives about -0.13 and
    // 1.13 beside the border, and quantise clamps the resulting pixels.
    chromaShare = share;
    sharpen(share, sharpRadius, sharpAmount, tmp);

    // Normal-orientation pixel nx of a row that is the mix t of the bands.
    auto lumaRow = [&](double t, std::vector<std::uint8_t>& out) {
        for (int ox = 0; ox < w; ++ox) {
            const int nx = hflip(s.orientation) ? w - 1 - ox : ox;
            out[static_cast<std::size_t>(ox)] = quantise(bars.y[nx] + t * (ramp.y[nx] - bars.y[nx]));
        }
    };
    auto chromaRow = [&](double t, std::vector<std::uint8_t>& out) {
        for (int cx = 0; cx < w / 2; ++cx) {
            // Chroma is taken from the even output column rather than averaged over two, so a
            // mirrored picture reads odd scene columns.
            const int ox = 2 * cx;
            const int nx = hflip(s.orientation) ? w - 1 - ox : ox;
            out[static_cast<std::size_t>(2 * cx)] = quantise(bars.u[nx] + t * (ramp.u[nx] - bars.u[nx]));
            out[static_cast<std::size_t>(2 * cx + 1)] = quantise(bars.v[nx] + t * (ramp.v[nx] - bars.v[nx]));
        }
    };
    // The pure rows are quantised once and copied; only rows near the border are mixed pixel by
    // pixel. One scratch row serves both planes, as their rows are equally long.
    std::vector<std::uint8_t> barY(w), rampY(w), barUV(w), rampUV(w), mixed(w);
    lumaRow(0.0, barY);
    lumaRow(1.0, rampY);
    chromaRow(0.0, barUV);
    chromaRow(1.0, rampUV);

    std::uint8_t* y = bg->nv12.data();
    std::uint8_t* uv = y + static_cast<std::size_t>(w) * h;
    for (int oy = 0; oy < h; ++oy) {
        const int ny = vflip(s.orientation) ? h - 1 - oy : oy;
        const double t = snapShare(share[static_cast<std::size_t>(ny)]);
        std::uint8_t* dst = y + static_cast<std::size_t>(oy) * w;
        if (t == 0.0) {
            std::memcpy(dst, barY.data(), static_cast<std::size_t>(w));
        } else if (t == 1.0) {
            std::memcpy(dst, rampY.data(), static_cast<std::size_t>(w));
        } else {
            lumaRow(t, mixed);
            std::memcpy(dst, mixed.data(), static_cast<std::size_t>(w));
        }
    }
    for (int cy = 0; cy < h / 2; ++cy) {
        const int oy = 2 * cy;
        const int ny = vflip(s.orientation) ? h - 1 - oy : oy;
        const double t = snapShare(chromaShare[static_cast<std::size_t>(ny)]);
        std::uint8_t* dst = uv + static_cast<std::size_t>(cy) * w;
        if (t == 0.0) {
            std::memcpy(dst, barUV.data(), static_cast<std::size_t>(w));
        } else if (t == 1.0) {
            std::memcpy(dst, rampUV.data(), static_cast<std::size_t>(w));
        } else {
            chromaRow(t, mixed);
            std::memcpy(dst, mixed.data(), static_cast<std::size_t>(w));
        }
    }

    // Sensor grain after the optics, reduced by the ISP's denoise.
    const double lumaSigma = lumaNoiseSigma(s);
    // At ISO 1600 this is 0.6 * 6.5 = 3.9 without denoise and 0.78 at level 4.
    const double chromaSigma =
        0.6 * (0.5 + 6.0 * std::clamp(s.iso, 0, 3200) / 1600.0) * (1.0 - 0.2 * std::clamp(s.chromaDenoise, 0, 4));
    // Grain is laid in output coordinates, so it does not turn with the picture. Being part of the
    // cached scene, it stays the same from frame to frame, and the overlays carry none.
    for (int oy = 0; oy < h; ++oy)
        addGrain(y + static_cast<std::size_t>(oy) * w, static_cast<std::size_t>(w), 1, lumaSigma, grainOffset(oy, 0));
    for (int cy = 0; cy < h / 2; ++cy) {
        std::uint8_t* row = uv + static_cast<std::size_t>(cy) * w;
        // U and V start at separate table offsets, so their grain differs; stride 2 steps over the
        // other component.
        addGrain(row, static_cast<std::size_t>(w / 2), 2, chromaSigma, grainOffset(cy, 1));
        addGrain(row + 1, static_cast<std::size_t>(w / 2), 2, chromaSigma, grainOffset(cy, 2));
    }

    // Newest first. A hit does not reorder the list, so the scene built earliest is dropped,
    // though a canvas still holding it keeps it alive.
    cache_.insert(cache_.begin(), bg);
    if (cache_.size() > 2) cache_.pop_back();
    return bg;
}

FrameLayout FrameRenderer::render(const PictureSettings& s, long long index, std::vector<std::uint8_t>& nv12,
                                  Canvas& canvas) {
    // Sizes round up to even, at least 2: 641 becomes 642 and 640 stays. The returned layout
    // carries these sizes, which can differ from the settings.
    const int w = std::max(2, even(s.width + 1)), h = std::max(2, even(s.height + 1));
    PictureSettings ps = s;
    ps.width = w;
    ps.height = h;
    auto bg = background(ps);
    const std::size_t total = static_cast<std::size_t>(w) * h * 3 / 2;

    // The same background object implies the same size and orientation, so the stored rectangles
    // still fit this buffer.
    if (canvas.background_ != bg || nv12.size() != total) {
        nv12.resize(total);
        std::memcpy(nv12.data(), bg->nv12.data(), total);
        canvas.background_ = bg;
    } else {
        for (const Rect& r : canvas.dirty_) restore(nv12.data(), bg->nv12.data(), w, h, r);
    }
    // Also needed after a full copy, since old rectangles may belong to a different frame size.
    canvas.dirty_.clear();
    std::uint8_t* img = nv12.data();

    // Marker: a square moving left to right through the ramp band.
    const int barsBottom = even(h * 3 / 4);
    // At 1920x1080 the ramp starts at row 810, the square is 134 wide and moves 16 pixels a frame.
    // Travel is 1786, so frame 111 is at 1776 and frame 112 wraps to 1792 - 1786 = 6.
    const int m = std::max(2, even(std::min((h - barsBottom) / 2, h / 8)));
    const int step = std::max(2, even(w / 120));
    const int travel = std::max(2, w - m);
    const int mx = even(static_cast<int>((index * step) % travel));
    const int my = even(barsBottom + (h - barsBottom - m) / 2);
    const Rect marker = orient(Rect{mx, my, mx + m, my + m}, ps);
    fill(img, w, h, marker, develop(kMarker, ps));
    canvas.dirty_.push_back(marker);

    // Counter: eight decimal digits in a box at the top left.
    const int b = std::max(2, even(h / 120));
    const int bx = 2 * b, by = 2 * b;
    // Each digit takes three columns and a gap, plus one leading margin. At height 1080 b is 8, so
    // the box is 264x56 and starts at (16, 16).
    const int boxW = (kDigits * 4 + 1) * b, boxH = 7 * b;
    const Rect box = orient(Rect{bx, by, std::min(w, bx + boxW), std::min(h, by + boxH)}, ps);
    fill(img, w, h, box, develop(kBoxBack, ps));
    canvas.dirty_.push_back(box);
    const Yuv digit = develop(kBoxDigit, ps);
    // Shows the last eight digits, padded with zeros: 42 reads 00000042 and 123456789 reads
    // 23456789.
    long long v = index < 0 ? 0 : index;
    for (int d = kDigits - 1; d >= 0; --d) {
        const int value = static_cast<int>(v % 10);
        v /= 10;
        const int cx = bx + b + d * 4 * b;
        for (int row = 0; row < 5; ++row) {
            for (int col = 0; col < 3; ++col) {
                if (!(kFont[value][row] & (4 >> col))) continue;
                const int px = cx + col * b, py = by + b + row * b;
                // On tiny frames, cells crossing the edge are left out. Digits therefore stay
                // inside the clipped box, and restoring that one rectangle erases them.
                if (px + b > w || py + b > h) continue;
                fill(img, w, h, orient(Rect{px, py, px + b, py + b}, ps), digit);
            }
        }
    }

    return FrameLayout{w, h};
}

}  // namespace lirra::camera

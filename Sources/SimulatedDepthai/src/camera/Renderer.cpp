#include "camera/Renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lirra::sim::detail {

namespace {

struct Rect {
    int x0, y0, x1, y1;  // [x0, x1) x [y0, y1), even coordinates
};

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

int even(int v) {
    return v & ~1;
}

std::uint8_t clamp8(double v) {
    return static_cast<std::uint8_t>(std::lround(std::min(255.0, std::max(0.0, v))));
}

bool hflip(dai::CameraImageOrientation o) {
    return o == dai::CameraImageOrientation::HORIZONTAL_MIRROR || o == dai::CameraImageOrientation::ROTATE_180_DEG;
}

bool vflip(dai::CameraImageOrientation o) {
    return o == dai::CameraImageOrientation::VERTICAL_FLIP || o == dai::CameraImageOrientation::ROTATE_180_DEG;
}

// Normal-orientation rectangle to output coordinates.
Rect orient(Rect r, const PictureSettings& s) {
    Rect o = r;
    if(hflip(s.orientation)) {
        o.x0 = s.width - r.x1;
        o.x1 = s.width - r.x0;
    }
    if(vflip(s.orientation)) {
        o.y0 = s.height - r.y1;
        o.y1 = s.height - r.y0;
    }
    o.x0 = std::max(0, o.x0);
    o.y0 = std::max(0, o.y0);
    o.x1 = std::min(s.width, o.x1);
    o.y1 = std::min(s.height, o.y1);
    return o;
}

void fill(std::uint8_t* nv12, int w, int h, const Rect& r, Yuv c) {
    if(r.x1 <= r.x0 || r.y1 <= r.y0) return;
    for(int y = r.y0; y < r.y1; ++y) std::memset(nv12 + static_cast<std::size_t>(y) * w + r.x0, c.y, static_cast<std::size_t>(r.x1 - r.x0));
    std::uint8_t* uv = nv12 + static_cast<std::size_t>(w) * h;
    for(int y = r.y0 / 2; y < r.y1 / 2; ++y) {
        std::uint8_t* row = uv + static_cast<std::size_t>(y) * w;
        for(int x = r.x0 / 2; x < r.x1 / 2; ++x) {
            row[2 * x] = c.u;
            row[2 * x + 1] = c.v;
        }
    }
}

void restore(std::uint8_t* dst, const std::uint8_t* src, int w, int h, const Rect& r) {
    if(r.x1 <= r.x0 || r.y1 <= r.y0) return;
    const std::size_t n = static_cast<std::size_t>(r.x1 - r.x0);
    for(int y = r.y0; y < r.y1; ++y) {
        const std::size_t off = static_cast<std::size_t>(y) * w + r.x0;
        std::memcpy(dst + off, src + off, n);
    }
    const std::size_t uvBase = static_cast<std::size_t>(w) * h;
    for(int y = r.y0 / 2; y < r.y1 / 2; ++y) {
        const std::size_t off = uvBase + static_cast<std::size_t>(y) * w + r.x0;
        std::memcpy(dst + off, src + off, n);
    }
}

}  // namespace

const Yuv kBarColours[8] = {
    {235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34}, {106, 202, 222}, {81, 90, 240}, {41, 240, 110}, {16, 128, 128},
};

Yuv adjust(Yuv c, const PictureSettings& s) {
    const double cf = 1.0 + 0.08 * std::clamp(s.contrast, -10, 10);
    const double bo = 6.0 * std::clamp(s.brightness, -10, 10);
    const double sf = 1.0 + 0.1 * std::clamp(s.saturation, -10, 10);
    return Yuv{clamp8(128.0 + (c.y - 128.0) * cf + bo), clamp8(128.0 + (c.u - 128.0) * sf), clamp8(128.0 + (c.v - 128.0) * sf)};
}

struct FrameRenderer::Background {
    PictureSettings key;
    std::vector<std::uint8_t> nv12;
};

namespace {

// A pooled frame remembers which background it holds and which rectangles
// its overlays changed.
struct PooledFrame : dai::RawImgFrame {
    ~PooledFrame() override;
    std::shared_ptr<const FrameRenderer::Background> bg;
    std::vector<Rect> dirty;
};
PooledFrame::~PooledFrame() = default;

}  // namespace

struct FrameRenderer::Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<PooledFrame>> free;
    static constexpr std::size_t kMaxFree = 4;
};

FrameRenderer::FrameRenderer() : pool(std::make_shared<Pool>()) {}
FrameRenderer::~FrameRenderer() = default;

namespace {

// One row of the scene in normal orientation, full width, as doubles so
// that blur and sharpening work before the values are quantised.
struct SceneRow {
    std::vector<double> y, u, v;
    explicit SceneRow(int w) : y(w), u(w), v(w) {}
};

// Box blur of radius r with edge replication (running sum); in place.
void boxBlur(std::vector<double>& a, int r, std::vector<double>& tmp) {
    const int n = static_cast<int>(a.size());
    if(r <= 0 || n == 0) return;
    tmp.assign(a.begin(), a.end());
    auto at = [&](int i) { return tmp[static_cast<std::size_t>(std::clamp(i, 0, n - 1))]; };
    double sum = 0;
    for(int i = -r; i <= r; ++i) sum += at(i);
    const double scale = 1.0 / (2 * r + 1);
    for(int i = 0; i < n; ++i) {
        a[static_cast<std::size_t>(i)] = sum * scale;
        sum += at(i + r + 1) - at(i - r);
    }
}

// Optical blur: two box passes (a tent), close enough to a defocus disc.
void defocus(std::vector<double>& a, int r, std::vector<double>& tmp) {
    boxBlur(a, r, tmp);
    boxBlur(a, r, tmp);
}

// Unsharp mask: a + amount * (a - blur(a)).
void sharpen(std::vector<double>& a, int r, double amount, std::vector<double>& tmp) {
    if(amount <= 0) return;
    std::vector<double> soft(a);
    boxBlur(soft, r, tmp);
    for(std::size_t i = 0; i < a.size(); ++i) a[i] += amount * (a[i] - soft[i]);
}

// Rows whose share is 0 or 1 up to rounding are copied whole.
double snapShare(double t) {
    if(std::abs(t) < 1e-9) return 0.0;
    if(std::abs(t - 1.0) < 1e-9) return 1.0;
    return t;
}

std::uint8_t quantise(double v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
}

// Grain: a fixed table of roughly Gaussian values with a standard deviation
// of 256, read along each row from a per-row offset.
constexpr std::size_t kGrainSize = 1u << 16;
const std::vector<std::int16_t>& grainTable() {
    static const std::vector<std::int16_t> table = [] {
        std::vector<std::int16_t> t(kGrainSize);
        std::uint32_t x = 0x2545F491u;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return static_cast<double>(x) / 4294967296.0;
        };
        // Sum of four uniforms: mean 2, variance 1/3.
        for(auto& v : t) v = static_cast<std::int16_t>(std::lround((next() + next() + next() + next() - 2.0) * 256.0 * std::sqrt(3.0)));
        return t;
    }();
    return table;
}

std::size_t grainOffset(int row, int plane) {
    std::uint32_t h = static_cast<std::uint32_t>(row) * 2654435761u + static_cast<std::uint32_t>(plane) * 40503u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return h & (kGrainSize - 1);
}

// Adds grain of standard deviation sigma (code values) to n bytes.
void addGrain(std::uint8_t* p, std::size_t n, std::size_t stride, double sigma, std::size_t offset) {
    const int s = static_cast<int>(std::lround(sigma * 256.0));
    if(s <= 0) return;
    const auto& g = grainTable();
    for(std::size_t i = 0; i < n; ++i) {
        const int v = p[i * stride] + ((g[(offset + i) & (kGrainSize - 1)] * s + (1 << 15)) >> 16);
        p[i * stride] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
}

}  // namespace

Yuv develop(Yuv c, const PictureSettings& s) {
    // Exposure in linear light against the reference exposure; white clips.
    const double gain = std::max(0.0, static_cast<double>(s.exposureUs) * s.iso) / (static_cast<double>(kReferenceExposureUs) * kReferenceIso);
    const double level = std::clamp((c.y - 16.0) / 219.0, 0.0, 1.0);
    const double linear = std::pow(level, 2.2) * gain;
    const double shown = std::pow(std::min(1.0, linear), 1.0 / 2.2);
    // Chroma follows the luma scale; clipped colours wash out towards white.
    double chroma = level > 1e-6 ? shown / level : 1.0;
    if(linear > 1.0) chroma /= std::sqrt(linear);
    // White balance: a setting below the light's temperature expects warmer
    // light than there is and over-corrects towards blue, and the other way
    // round. In mired so that equal steps look equal.
    const double wbK = std::max(1000, s.whiteBalanceK);
    const double mired = 1e6 / wbK - 1e6 / kSceneLightK;
    const double tint = 0.12 * mired * shown;
    const Yuv exposed{clamp8(16.0 + 219.0 * shown), clamp8(128.0 + (c.u - 128.0) * chroma + tint), clamp8(128.0 + (c.v - 128.0) * chroma - tint)};
    return adjust(exposed, s);
}

int defocusRadius(const PictureSettings& s) {
    // Depth of field: a few lens steps either side of the scene's focus are sharp.
    const int off = std::max(0, std::abs(std::clamp(s.lensPosition, 0, 255) - kSceneFocusLens) - 3);
    return static_cast<int>(std::lround(off / 255.0 * s.width / 25.0));
}

double lumaNoiseSigma(const PictureSettings& s) {
    const double sensor = 0.5 + 6.0 * std::clamp(s.iso, 0, 3200) / 1600.0;
    return sensor * (1.0 - 0.2 * std::clamp(s.lumaDenoise, 0, 4)) * (1.0 + 0.15 * std::clamp(s.sharpness, 0, 4));
}

double sceneLight(double x0, double y0, double x1, double y1) {
    if(!(x1 > x0 && y1 > y0)) return sceneLight(0, 0, 1, 1);
    // A grid of samples over the rectangle: bars above three quarters of
    // the height, the luma ramp below.
    constexpr int kSteps = 48;
    double sum = 0;
    for(int j = 0; j < kSteps; ++j) {
        const double y = y0 + (y1 - y0) * (j + 0.5) / kSteps;
        for(int i = 0; i < kSteps; ++i) {
            const double x = std::clamp(x0 + (x1 - x0) * (i + 0.5) / kSteps, 0.0, 1.0);
            const double luma = y < 0.75 ? kBarColours[std::min(7, static_cast<int>(x * 8))].y : 16.0 + 219.0 * x;
            sum += std::pow(std::clamp((luma - 16.0) / 219.0, 0.0, 1.0), 2.2);
        }
    }
    return sum / (kSteps * kSteps);
}

std::shared_ptr<const FrameRenderer::Background> FrameRenderer::background(const PictureSettings& s) {
    for(auto& b : cache) {
        if(b->key == s) return b;
    }
    auto bg = std::make_shared<Background>();
    bg->key = s;
    const int w = s.width, h = s.height;
    bg->nv12.resize(static_cast<std::size_t>(w) * h * 3 / 2);
    const int barsBottom = even(h * 3 / 4);

    // The two bands in normal orientation, developed, blurred by the lens
    // and sharpened by the ISP (luma only), each along x.
    SceneRow bars(w), ramp(w);
    Yuv barColour[8];
    for(int i = 0; i < 8; ++i) barColour[i] = develop(kBarColours[i], s);
    for(int nx = 0; nx < w; ++nx) {
        const Yuv b = barColour[std::min(7, nx * 8 / w)];
        const Yuv r = develop(Yuv{static_cast<std::uint8_t>(16 + (w > 1 ? nx * 219 / (w - 1) : 0)), kRampChroma.u, kRampChroma.v}, s);
        bars.y[nx] = b.y, bars.u[nx] = b.u, bars.v[nx] = b.v;
        ramp.y[nx] = r.y, ramp.u[nx] = r.u, ramp.v[nx] = r.v;
    }
    const int blur = defocusRadius(s);
    const int sharpRadius = std::max(1, w / 960);
    const double sharpAmount = 0.4 * std::clamp(s.sharpness, 0, 4);
    std::vector<double> tmp;
    for(SceneRow* row : {&bars, &ramp}) {
        for(auto* plane : {&row->y, &row->u, &row->v}) defocus(*plane, blur, tmp);
        sharpen(row->y, sharpRadius, sharpAmount, tmp);
    }
    // Along y the picture changes only at the band border: the share of the
    // ramp band in each row, blurred and sharpened the same way.
    std::vector<double> share(static_cast<std::size_t>(h)), chromaShare;
    for(int ny = 0; ny < h; ++ny) share[static_cast<std::size_t>(ny)] = ny < barsBottom ? 0.0 : 1.0;
    defocus(share, blur, tmp);
    chromaShare = share;
    sharpen(share, sharpRadius, sharpAmount, tmp);

    // Normal-orientation pixel nx of a row that is the mix t of the bands.
    auto lumaRow = [&](double t, std::vector<std::uint8_t>& out) {
        for(int ox = 0; ox < w; ++ox) {
            const int nx = hflip(s.orientation) ? w - 1 - ox : ox;
            out[static_cast<std::size_t>(ox)] = quantise(bars.y[nx] + t * (ramp.y[nx] - bars.y[nx]));
        }
    };
    auto chromaRow = [&](double t, std::vector<std::uint8_t>& out) {
        for(int cx = 0; cx < w / 2; ++cx) {
            const int ox = 2 * cx;
            const int nx = hflip(s.orientation) ? w - 1 - ox : ox;
            out[static_cast<std::size_t>(2 * cx)] = quantise(bars.u[nx] + t * (ramp.u[nx] - bars.u[nx]));
            out[static_cast<std::size_t>(2 * cx + 1)] = quantise(bars.v[nx] + t * (ramp.v[nx] - bars.v[nx]));
        }
    };
    std::vector<std::uint8_t> barY(w), rampY(w), barUV(w), rampUV(w), mixed(w);
    lumaRow(0.0, barY);
    lumaRow(1.0, rampY);
    chromaRow(0.0, barUV);
    chromaRow(1.0, rampUV);

    std::uint8_t* y = bg->nv12.data();
    std::uint8_t* uv = y + static_cast<std::size_t>(w) * h;
    for(int oy = 0; oy < h; ++oy) {
        const int ny = vflip(s.orientation) ? h - 1 - oy : oy;
        const double t = snapShare(share[static_cast<std::size_t>(ny)]);
        std::uint8_t* dst = y + static_cast<std::size_t>(oy) * w;
        if(t == 0.0) {
            std::memcpy(dst, barY.data(), static_cast<std::size_t>(w));
        } else if(t == 1.0) {
            std::memcpy(dst, rampY.data(), static_cast<std::size_t>(w));
        } else {
            lumaRow(t, mixed);
            std::memcpy(dst, mixed.data(), static_cast<std::size_t>(w));
        }
    }
    for(int cy = 0; cy < h / 2; ++cy) {
        const int oy = 2 * cy;
        const int ny = vflip(s.orientation) ? h - 1 - oy : oy;
        const double t = snapShare(chromaShare[static_cast<std::size_t>(ny)]);
        std::uint8_t* dst = uv + static_cast<std::size_t>(cy) * w;
        if(t == 0.0) {
            std::memcpy(dst, barUV.data(), static_cast<std::size_t>(w));
        } else if(t == 1.0) {
            std::memcpy(dst, rampUV.data(), static_cast<std::size_t>(w));
        } else {
            chromaRow(t, mixed);
            std::memcpy(dst, mixed.data(), static_cast<std::size_t>(w));
        }
    }

    // Sensor grain after the optics, reduced by the ISP's denoise.
    const double lumaSigma = lumaNoiseSigma(s);
    const double chromaSigma = 0.6 * (0.5 + 6.0 * std::clamp(s.iso, 0, 3200) / 1600.0) * (1.0 - 0.2 * std::clamp(s.chromaDenoise, 0, 4));
    for(int oy = 0; oy < h; ++oy) addGrain(y + static_cast<std::size_t>(oy) * w, static_cast<std::size_t>(w), 1, lumaSigma, grainOffset(oy, 0));
    for(int cy = 0; cy < h / 2; ++cy) {
        std::uint8_t* row = uv + static_cast<std::size_t>(cy) * w;
        addGrain(row, static_cast<std::size_t>(w / 2), 2, chromaSigma, grainOffset(cy, 1));
        addGrain(row + 1, static_cast<std::size_t>(w / 2), 2, chromaSigma, grainOffset(cy, 2));
    }

    cache.insert(cache.begin(), bg);
    if(cache.size() > 2) cache.pop_back();
    return bg;
}

std::shared_ptr<dai::RawImgFrame> FrameRenderer::render(const PictureSettings& s, long long index) {
    const int w = std::max(2, even(s.width + 1)), h = std::max(2, even(s.height + 1));
    PictureSettings ps = s;
    ps.width = w;
    ps.height = h;
    auto bg = background(ps);
    const std::size_t total = static_cast<std::size_t>(w) * h * 3 / 2;

    std::unique_ptr<PooledFrame> pf;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        if(!pool->free.empty()) {
            pf = std::move(pool->free.back());
            pool->free.pop_back();
        }
    }
    if(!pf) {
        pf = std::make_unique<PooledFrame>();
        std::lock_guard<std::mutex> lock(pool->mutex);
    }
    if(pf->bg != bg || pf->data.size() != total) {
        pf->data.resize(total);
        std::memcpy(pf->data.data(), bg->nv12.data(), total);
        pf->bg = bg;
    } else {
        for(const Rect& r : pf->dirty) restore(pf->data.data(), bg->nv12.data(), w, h, r);
    }
    pf->dirty.clear();
    std::uint8_t* img = pf->data.data();

    // Marker: a square moving left to right through the ramp band.
    const int barsBottom = even(h * 3 / 4);
    const int m = std::max(2, even(std::min((h - barsBottom) / 2, h / 8)));
    const int step = std::max(2, even(w / 120));
    const int travel = std::max(2, w - m);
    const int mx = even(static_cast<int>((index * step) % travel));
    const int my = even(barsBottom + (h - barsBottom - m) / 2);
    const Rect marker = orient(Rect{mx, my, mx + m, my + m}, ps);
    fill(img, w, h, marker, develop(kMarker, ps));
    pf->dirty.push_back(marker);

    // Counter: eight decimal digits in a box at the top left.
    const int b = std::max(2, even(h / 120));
    const int bx = 2 * b, by = 2 * b;
    const int boxW = (kDigits * 4 + 1) * b, boxH = 7 * b;
    const Rect box = orient(Rect{bx, by, std::min(w, bx + boxW), std::min(h, by + boxH)}, ps);
    fill(img, w, h, box, develop(kBoxBack, ps));
    pf->dirty.push_back(box);
    const Yuv digit = develop(kBoxDigit, ps);
    long long v = index < 0 ? 0 : index;
    for(int d = kDigits - 1; d >= 0; --d) {
        const int value = static_cast<int>(v % 10);
        v /= 10;
        const int cx = bx + b + d * 4 * b;
        for(int row = 0; row < 5; ++row) {
            for(int col = 0; col < 3; ++col) {
                if(!(kFont[value][row] & (4 >> col))) continue;
                const int px = cx + col * b, py = by + b + row * b;
                if(px + b > w || py + b > h) continue;
                fill(img, w, h, orient(Rect{px, py, px + b, py + b}, ps), digit);
            }
        }
    }

    pf->fb.type = dai::RawImgFrame::Type::NV12;
    pf->fb.width = static_cast<unsigned>(w);
    pf->fb.height = static_cast<unsigned>(h);
    pf->fb.stride = static_cast<unsigned>(w);
    pf->fb.bytesPP = 1;
    pf->fb.p1Offset = 0;
    pf->fb.p2Offset = static_cast<unsigned>(w) * static_cast<unsigned>(h);
    pf->fb.p3Offset = pf->fb.p2Offset;

    std::weak_ptr<Pool> weakPool = pool;
    PooledFrame* raw = pf.release();
    return std::shared_ptr<dai::RawImgFrame>(raw, [weakPool](dai::RawImgFrame* p) {
        std::unique_ptr<PooledFrame> frame(static_cast<PooledFrame*>(p));
        if(auto pl = weakPool.lock()) {
            std::lock_guard<std::mutex> lock(pl->mutex);
            if(pl->free.size() < Pool::kMaxFree) pl->free.push_back(std::move(frame));
        }
    });
}

}  // namespace lirra::sim::detail

// Helpers shared by the camera unit's tests: a camera streaming 960 x 540
// from a 4K sensor at 30 fps, control messages built field by field, and
// readings of drawn pictures.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lirra/camera/Camera.hpp"
#include "lirra/camera/ControlMessage.hpp"
#include "lirra/camera/Renderer.hpp"

namespace cameratest {

using namespace lirra::camera;

constexpr int kW = 960, kH = 540;
constexpr int kRow = kH / 2;        // a row through the bars, clear of the counter
constexpr int kGreenMagenta = 480;  // x of the edge between bar 3 and bar 4

inline int barX(int i) {
    return i * kW / 8 + kW / 16;
}

inline StreamFormat hdStream(Orientation orientation = Orientation::Normal) {
    StreamFormat f;
    f.width = kW;
    f.height = kH;
    f.sensorWidth = 3840;
    f.sensorHeight = 2160;
    f.orientation = orientation;
    f.fps = 30.0;
    return f;
}

// One drawn frame, in a buffer of its own.
struct Picture {
    long long sequence = 0;
    FrameSettings settings;
    FrameLayout layout;
    std::vector<std::uint8_t> nv12;

    int luma(int x, int y) const { return nv12[static_cast<std::size_t>(y) * layout.width + x]; }
};

inline Picture draw(FrameRenderer& renderer, const Shot& shot) {
    Picture p;
    Canvas canvas;
    p.sequence = shot.sequence;
    p.settings = shot.settings;
    p.layout = renderer.render(shot.picture, shot.sequence, p.nv12, canvas);
    return p;
}

inline ControlMessage manual(std::uint32_t exposureUs, std::uint32_t iso) {
    ControlMessage m;
    m.set(Command::AeManual);
    m.expManual.exposureTimeUs = exposureUs;
    m.expManual.sensitivityIso = iso;
    return m;
}

inline ControlMessage manualFocus(std::uint8_t lens) {
    ControlMessage m;
    m.set(Command::MoveLens);
    m.lensPosition = lens;
    return m;
}

inline ControlMessage manualWhiteBalance(std::uint16_t kelvin) {
    ControlMessage m;
    m.set(Command::WbColorTemp);
    m.wbColorTemp = kelvin;
    return m;
}

// Mean and standard deviation of a 32 x 16 patch centred on x, y: of the
// luma (plane 0), the blue-difference (1) or the red-difference chroma (2).
struct Stats {
    double mean = 0, sigma = 0;
};
inline Stats patch(const Picture& f, int x, int y, int plane = 0) {
    const std::size_t w = static_cast<std::size_t>(f.layout.width), uvBase = f.layout.chromaOffset();
    double sum = 0, sq = 0;
    int n = 0;
    for (int dy = -8; dy < 8; ++dy) {
        for (int dx = -16; dx < 16; ++dx) {
            const int px = x + dx, py = y + dy;
            const double v =
                plane == 0 ? f.nv12[static_cast<std::size_t>(py) * w + px]
                           : f.nv12[uvBase + static_cast<std::size_t>(py / 2) * w + (px & ~1) + (plane == 2 ? 1 : 0)];
            sum += v;
            sq += v * v;
            ++n;
        }
    }
    Stats s;
    s.mean = sum / n;
    s.sigma = std::sqrt(std::max(0.0, sq / n - s.mean * s.mean));
    return s;
}

inline double exposureProduct(const FrameSettings& s) {
    return static_cast<double>(s.exposureUs) * s.iso;
}

}  // namespace cameratest

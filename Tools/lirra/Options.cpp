#include "Options.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace lirra::tool {
namespace {

#define LIRRA_FIELD(name, kind, help) ControlField{#name, FieldKind::kind, offsetof(lirra_controls, name), help}

std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

bool parseInt32(const std::string& text, std::int32_t& out) {
    const std::string t = trim(text);
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

bool parseBool(const std::string& text, bool& out) {
    const std::string t = trim(text);
    if (t == "1" || t == "true") {
        out = true;
        return true;
    }
    if (t == "0" || t == "false") {
        out = false;
        return true;
    }
    return false;
}

double parseFraction(const std::string& text, const std::string& whole) {
    const std::string t = trim(text);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(t.c_str(), &end);
    if (t.empty() || errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v))
        throw std::invalid_argument("bad region '" + whole + "': expected x,y,w,h as numbers, e.g. 0.25,0.25,0.5,0.5");
    if (v < 0.0 || v > 1.0)
        throw std::invalid_argument("bad region '" + whole + "': every value is a fraction of the picture, 0..1");
    return v;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        const auto pos = text.find(separator, start);
        parts.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return parts;
}

}  // namespace

const std::vector<ControlField>& controlFields() {
    static const std::vector<ControlField> fields = {
        LIRRA_FIELD(auto_exposure, Bool, "automatic exposure"),
        LIRRA_FIELD(exposure_us, Int, "manual exposure time, 1..33000 us"),
        LIRRA_FIELD(iso, Int, "manual sensitivity, 100..1600"),
        LIRRA_FIELD(exposure_compensation, Int, "automatic exposure steps, -9..9"),
        LIRRA_FIELD(ae_lock, Bool, "lock automatic exposure"),
        LIRRA_FIELD(af_mode, Int, "0 off, 1 auto, 2 macro, 3 continuous video, 4 continuous picture, 5 EDOF"),
        LIRRA_FIELD(manual_focus, Bool, "lens_position applies"),
        LIRRA_FIELD(lens_position, Int, "manual lens position, 0..255"),
        LIRRA_FIELD(af_lens_range, Bool, "restrict autofocus to af_lens_min..af_lens_max"),
        LIRRA_FIELD(af_lens_min, Int, "0..255"),
        LIRRA_FIELD(af_lens_max, Int, "0..255"),
        LIRRA_FIELD(awb_mode, Int, "1 auto ... 8 shade"),
        LIRRA_FIELD(manual_white_balance, Bool, "white_balance_k applies"),
        LIRRA_FIELD(white_balance_k, Int, "colour temperature, 1000..12000 K"),
        LIRRA_FIELD(awb_lock, Bool, "lock automatic white balance"),
        LIRRA_FIELD(anti_banding, Int, "0 off, 1 50 Hz, 2 60 Hz, 3 auto"),
        LIRRA_FIELD(sharpness, Int, "0..4"),
        LIRRA_FIELD(luma_denoise, Int, "0..4"),
        LIRRA_FIELD(chroma_denoise, Int, "0..4"),
        LIRRA_FIELD(brightness, Int, "-10..10"),
        LIRRA_FIELD(contrast, Int, "-10..10"),
        LIRRA_FIELD(saturation, Int, "-10..10"),
    };
    return fields;
}

lirra_controls defaultControls() {
    lirra_controls c;
    std::memset(&c, 0, sizeof c);
    c.auto_exposure = true;
    c.exposure_us = 10000;
    c.iso = 400;
    c.af_mode = 3;
    c.lens_position = 128;
    c.af_lens_max = 255;
    c.awb_mode = 1;
    c.white_balance_k = 5000;
    c.anti_banding = 3;
    return c;
}

void applyAssignment(lirra_controls& controls, const std::string& assignment) {
    const auto eq = assignment.find('=');
    if (eq == std::string::npos)
        throw std::invalid_argument("bad --set '" + assignment + "': expected NAME=VALUE");
    const std::string name = trim(assignment.substr(0, eq));
    const std::string value = assignment.substr(eq + 1);
    for (const ControlField& field : controlFields()) {
        if (name != field.name) continue;
        auto* base = reinterpret_cast<unsigned char*>(&controls) + field.offset;
        if (field.kind == FieldKind::Bool) {
            bool b = false;
            if (!parseBool(value, b))
                throw std::invalid_argument("bad value for " + name + ": '" + value + "' (expected 0, 1, true or false)");
            std::memcpy(base, &b, sizeof b);
        } else {
            std::int32_t v = 0;
            if (!parseInt32(value, v))
                throw std::invalid_argument("bad value for " + name + ": '" + value + "' (expected an integer)");
            std::memcpy(base, &v, sizeof v);
        }
        return;
    }
    std::string names;
    for (const ControlField& field : controlFields()) names += std::string(names.empty() ? "" : ", ") + field.name;
    throw std::invalid_argument("unknown control '" + name + "'; known controls: " + names);
}

long long fieldValue(const lirra_controls& controls, const ControlField& field) {
    const auto* base = reinterpret_cast<const unsigned char*>(&controls) + field.offset;
    if (field.kind == FieldKind::Bool) {
        bool b = false;
        std::memcpy(&b, base, sizeof b);
        return b ? 1 : 0;
    }
    std::int32_t v = 0;
    std::memcpy(&v, base, sizeof v);
    return v;
}

Region parseRegion(const std::string& text) {
    const std::vector<std::string> parts = split(text, ',');
    if (parts.size() != 4)
        throw std::invalid_argument("bad region '" + text + "': expected x,y,w,h as numbers, e.g. 0.25,0.25,0.5,0.5");
    Region r{};
    r.x = parseFraction(parts[0], text);
    r.y = parseFraction(parts[1], text);
    r.w = parseFraction(parts[2], text);
    r.h = parseFraction(parts[3], text);
    return r;
}

IspScale parseIspScale(const std::string& text) {
    const std::vector<std::string> parts = split(text, '/');
    IspScale s;
    std::int32_t n = 0, d = 0;
    if (parts.size() != 2 || !parseInt32(parts[0], n) || !parseInt32(parts[1], d) || n < 1 || d < 1 || n > d)
        throw std::invalid_argument("bad ISP scale '" + text + "': expected N/D with 1 <= N <= D, e.g. 1/3");
    s.numerator = n;
    s.denominator = d;
    return s;
}

FrameSize parseSize(const std::string& text) {
    const auto x = text.find_first_of("xX");
    std::int32_t w = 0, h = 0;
    if (x == std::string::npos || !parseInt32(text.substr(0, x), w) || !parseInt32(text.substr(x + 1), h) || w < 1 ||
        h < 1)
        throw std::invalid_argument("bad size '" + text + "': expected WIDTHxHEIGHT, e.g. 1280x720");
    return FrameSize{w, h};
}

const std::vector<ScaledSize>& offeredSizes() {
    static const std::vector<ScaledSize> sizes = [] {
        std::vector<ScaledSize> out;
        for (int d = 1; d <= 32; ++d) {
            for (int n = 1; n <= std::min(d, 16); ++n) {
                if (kSensorWidth * n % d != 0 || kSensorHeight * n % d != 0) continue;
                const FrameSize size{kSensorWidth * n / d, kSensorHeight * n / d};
                if (size.width % 2 != 0 || size.height % 2 != 0) continue;
                bool known = false;
                for (const auto& s : out) known = known || s.size.width == size.width;
                if (!known) out.push_back(ScaledSize{IspScale{n, d}, size});
            }
        }
        std::sort(out.begin(), out.end(),
                  [](const ScaledSize& a, const ScaledSize& b) { return a.size.width > b.size.width; });
        return out;
    }();
    return sizes;
}

IspScale ispScaleForSize(const FrameSize& size) {
    std::string list;
    for (const auto& s : offeredSizes()) {
        if (s.size.width == size.width && s.size.height == size.height) return s.scale;
        list += (list.empty() ? "" : ", ") + std::to_string(s.size.width) + "x" + std::to_string(s.size.height);
    }
    throw std::invalid_argument("no ISP scale gives " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                                "; sizes offered: " + list);
}

std::string fileExtension(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

const std::vector<std::string>& orientationNames() {
    static const std::vector<std::string> names = {"normal", "rotate-180", "mirror", "flip"};
    return names;
}

int parseOrientation(const std::string& text) {
    const auto& names = orientationNames();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (text == names[i]) return static_cast<int>(i);
    throw std::invalid_argument("bad orientation '" + text + "': expected normal, rotate-180, mirror or flip");
}

}  // namespace lirra::tool

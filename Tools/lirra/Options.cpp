/*
 * Turns the text of command-line values into checked numbers, sizes, regions and control settings.
 * The small helpers trim, split and convert; the public parsers combine them and throw
 * std::invalid_argument quoting the user's text. Sizes take a further step: offeredSizes() builds
 * a table of exact ISP results once, and ispScaleForSize() looks a wanted size up in it. Apart
 * from tables built on first use, no state is kept between calls.
 */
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

// Strips spaces and tabs only; text made of nothing else becomes empty, which the number parsers
// refuse.
std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

// Returns false and leaves out untouched on bad input. Reading into a long long first lets
// 3000000000 be seen as too large instead of being cut to 32 bits.
bool parseInt32(const std::string& text, std::int32_t& out) {
    const std::string t = trim(text);
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(t.c_str(), &end, 10);
    // strtoll stops at the first character it cannot use, so the end check is what refuses "12px".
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

// The whole argument serves the messages only, so the user sees the full region and not just one
// part of it.
double parseFraction(const std::string& text, const std::string& whole) {
    const std::string t = trim(text);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(t.c_str(), &end);
    // strtod also accepts "nan" and "inf". NaN would pass the range test below, since both of its
    // comparisons are false, so it must be refused here.
    if (t.empty() || errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v))
        throw std::invalid_argument("bad region '" + whole + "': expected x,y,w,h as numbers, e.g. 0.25,0.25,0.5,0.5");
    if (v < 0.0 || v > 1.0)
        throw std::invalid_argument("bad region '" + whole + "': every value is a fraction of the picture, 0..1");
    return v;
}

// Empty parts are kept, so n separators give n + 1 parts: "1,,2" yields three, and callers can
// rely on the count to detect missing or extra values.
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

// The text is cut at the first '='. controls is written only after the checks have passed, so a
// refused assignment leaves it as it was.
void applyAssignment(lirra_controls& controls, const std::string& assignment) {
    const auto eq = assignment.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("bad --set '" + assignment + "': expected NAME=VALUE");
    const std::string name = trim(assignment.substr(0, eq));
    const std::string value = assignment.substr(eq + 1);
    const ToolControl* control = findToolControl(name);
    if (control == nullptr) {
        std::string names;
        for (const ToolControl& c : toolControls()) names += std::string(names.empty() ? "" : ", ") + c.name;
        throw std::invalid_argument("unknown control '" + name + "'; known controls: " + names);
    }
    if (control->kind == ControlKind::Switch) {
        bool b = false;
        if (!parseBool(value, b))
            throw std::invalid_argument("bad value for " + name + ": '" + value + "' (expected 0, 1, true or false)");
        setControlValue(controls, *control, b ? 1 : 0);
        return;
    }
    const std::string t = trim(value);
    errno = 0;
    char* end = nullptr;
    // For blank text strtoll is not called and end stays null, hence the test for empty text
    // before end is read.
    const long long v = t.empty() ? 0 : std::strtoll(t.c_str(), &end, 10);
    if (t.empty() || end == nullptr || *end != '\0')
        throw std::invalid_argument("bad value for " + name + ": '" + value + "' (expected an integer)");
    // A number beyond what strtoll reads is outside every range: refused
    // with the value as given.
    if (errno == ERANGE) throw std::invalid_argument(controlValueRefusal(*control, t));
    // Must come before the cast below: it throws for a value outside the control's range, which
    // would otherwise be narrowed to 32 bits first.
    checkControlValue(*control, v);
    setControlValue(controls, *control, static_cast<std::int32_t>(v));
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
    // The count is tested first because the later terms index parts. d >= 1 rules out a zero
    // denominator, and n <= d rules out enlarging.
    if (parts.size() != 2 || !parseInt32(parts[0], n) || !parseInt32(parts[1], d) || n < 1 || d < 1 || n > d)
        throw std::invalid_argument("bad ISP scale '" + text + "': expected N/D with 1 <= N <= D, e.g. 1/3");
    s.numerator = n;
    s.denominator = d;
    return s;
}

// Cuts at the first x of either case. In "1280x720x3" the second part is "720x3", which parseInt32
// refuses.
FrameSize parseSize(const std::string& text) {
    const auto x = text.find_first_of("xX");
    std::int32_t w = 0, h = 0;
    if (x == std::string::npos || !parseInt32(text.substr(0, x), w) || !parseInt32(text.substr(x + 1), h) || w < 1 ||
        h < 1)
        throw std::invalid_argument("bad size '" + text + "': expected WIDTHxHEIGHT, e.g. 1280x720");
    return FrameSize{w, h};
}

// The table is built on the first call and shared afterwards; the returned reference stays valid
// until the program ends.
const std::vector<ScaledSize>& offeredSizes() {
    static const std::vector<ScaledSize> sizes = [] {
        std::vector<ScaledSize> out;
        for (int d = 1; d <= 32; ++d) {
            for (int n = 1; n <= std::min(d, 16); ++n) {
                // Keeps exact results only: 1/3 gives 1280x720, while 1/7 leaves a remainder and
                // is dropped. The next test drops 1/16, whose 240x135 has an odd height.
                if (kSensorWidth * n % d != 0 || kSensorHeight * n % d != 0) continue;
                const FrameSize size{kSensorWidth * n / d, kSensorHeight * n / d};
                if (size.width % 2 != 0 || size.height % 2 != 0) continue;
                bool known = false;
                // Comparing widths is enough, as one fraction scales both sides. Denominators
                // rise, so 1/3 is stored before 2/6 gives the same size and is skipped.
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

// The list for the error message grows during the search, so it is complete exactly when no size
// has matched. 1280x720 returns 1/3.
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
    // A dot before the last slash belongs to a directory: "out.d/clip" has no extension, while
    // "out.d/clip.PNG" gives ".png".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes beyond ASCII can be where char is signed.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

const std::vector<std::string>& orientationNames() {
    // The position in this list is the orientation code parseOrientation() returns, so reordering
    // the names would change what each one does.
    static const std::vector<std::string> names = {"normal", "rotate-180", "mirror", "flip"};
    return names;
}

// The match is exact, without trimming or case folding: "mirror" gives 2, "Mirror" is refused.
int parseOrientation(const std::string& text) {
    const auto& names = orientationNames();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (text == names[i]) return static_cast<int>(i);
    throw std::invalid_argument("bad orientation '" + text + "': expected normal, rotate-180, mirror or flip");
}

}  // namespace lirra::tool

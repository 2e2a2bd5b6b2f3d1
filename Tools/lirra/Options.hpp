// Parsing of the tool's value syntaxes: control assignments (NAME=VALUE for
// each field of the control table), rectangles "x,y,w,h", ISP scale "N/D" and
// orientation names. Pure functions, no library calls; each parser throws
// std::invalid_argument with a message fit to show the user as it is.
#pragma once

#include "ControlTable.hpp"
#include "LirraBridge.h"
#include "PictureRegions.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace lirra::tool {

// Applies "NAME=VALUE" to controls (names from ControlTable). Switches take
// 0/1/true/false; other fields take a decimal integer within the field's
// range (checkControlValue: a value outside it is refused with its range).
void applyAssignment(lirra_controls& controls, const std::string& assignment);

// "x,y,w,h": four finite decimal fractions in 0..1 of the picture.
Region parseRegion(const std::string& text);

struct IspScale {
    int numerator = 0;
    int denominator = 0;
};
// "N/D" with 1 <= N <= D.
IspScale parseIspScale(const std::string& text);

// The sensor mode every session streams (the 4K mode); ISP scales divide it.
constexpr int kSensorWidth = 3840;
constexpr int kSensorHeight = 2160;

struct FrameSize {
    int width = 0;
    int height = 0;
};
// "WxH", e.g. 1280x720.
FrameSize parseSize(const std::string& text);
// One ISP scale the camera's ISP takes (numerator 1..16, denominator 1..32,
// scaling down only) with the exact frame size it gives from the sensor mode.
struct ScaledSize {
    IspScale scale;
    FrameSize size;
};
// What --record uses unless a size is asked for: 1280x720 NV12 at 30 fps is
// about 41 MB/s, where the full sensor size would be 370 MB/s.
constexpr FrameSize kRecordDefaultSize{1280, 720};
// Every frame size reachable exactly (even width and height, no rounding),
// largest first, each with its smallest fraction.
const std::vector<ScaledSize>& offeredSizes();
// The ISP scale giving exactly that size; throws std::invalid_argument
// listing the offered sizes when none does.
IspScale ispScaleForSize(const FrameSize& size);

// Lower-case extension of a file name including the dot (".png"), or "".
std::string fileExtension(const std::string& path);

// "normal" 0, "rotate-180" 1, "mirror" 2, "flip" 3.
int parseOrientation(const std::string& text);
const std::vector<std::string>& orientationNames();

}  // namespace lirra::tool

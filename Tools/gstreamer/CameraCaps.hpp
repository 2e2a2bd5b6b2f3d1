// What the camera offers as GStreamer caps, and which ISP scale and frame
// rate to open it with for what downstream accepts.
//
// The sizes are the tool's (lirra::tool::offeredSizes: every size an ISP
// scale gives exactly from the sensor mode), the rates the whole numbers the
// library opens (1..42 fps). Pure functions on caps; no library calls.
#pragma once

#include "Options.hpp"

#include <gst/gst.h>

#include <memory>
#include <optional>
#include <string>

namespace lirra::gst {

// Owns one caps reference.
struct CapsUnref {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

constexpr int kMinFps = 1;
constexpr int kMaxFps = 42;
// What an unconstrained downstream gets: full HD at 30 fps (the full 4K
// sensor size is about 370 MB/s of NV12).
constexpr int kPreferredWidth = 1920;
constexpr int kPreferredHeight = 1080;
constexpr int kPreferredFps = 30;

// How the camera's NV12 is coded: BT.601 limited range (Y 16..235; the
// matrix depthai-core's own NV12 to BGR conversion uses), progressive,
// chroma sited as MPEG-2 (co-sited left, between rows). Stated in every
// caps the source gives.
constexpr const char* kColorimetry = "bt601";
constexpr const char* kChromaSite = "mpeg2";

// The pad template's caps: NV12 within the sizes and rates offered.
GstCaps* templateCaps();
// One structure per offered size (largest first), each with the rate range
// 1/1..42/1 (only whole rates open; see chooseOpening). A new reference.
GstCaps* offeredCaps();

// How to open the camera for one fixed format.
struct OpenChoice {
    int width = 0;
    int height = 0;
    int fps = 0;
    tool::IspScale scale;  // 1/1 for the sensor's full size
    bool operator==(const OpenChoice& o) const { return width == o.width && height == o.height && fps == o.fps; }
};

// From caps downstream accepts (already intersected with offeredCaps()):
// the size nearest the preferred one (in area, the larger on a tie) and the
// whole rate nearest 30 fps that it allows. nullopt for empty caps or caps
// naming no offered size and whole rate.
std::optional<OpenChoice> chooseOpening(const GstCaps* acceptable);
// The fixed caps of a choice. A new reference.
GstCaps* capsFor(const OpenChoice& choice);
// The choice fixed caps describe; nullopt when they are not an offered
// size at a whole rate.
std::optional<OpenChoice> choiceFromCaps(const GstCaps* caps);

// "3840x2160, 3584x2016, ..., 128x72".
std::string offeredSizesText();
// Why nothing was chosen, for the negotiation error: what downstream
// asked, then what the camera offers.
std::string refusalText(const GstCaps* asked);

}  // namespace lirra::gst

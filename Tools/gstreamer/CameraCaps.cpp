/*
 * Translates between the camera's sizes and rates and GStreamer caps, in both directions. For
 * negotiation, offeredCaps supplies the full list, chooseOpening picks one entry from what is left
 * of it after intersection, and capsFor writes that pick as fixed caps; choiceFromCaps reads fixed
 * caps back into the same form. Both ways look the size up in tool::offeredSizes, which is where
 * the choice gets its scale. No state is kept between calls.
 */
#include "CameraCaps.hpp"

#include <gst/video/video.h>

#include <cstdlib>
#include <limits>

namespace lirra::gst {
namespace {

// What every structure says besides its size and rate: how the ISP's NV12
// is to be read. Without it GStreamer guesses by the height (BT.709 from 720
// lines up), and the same camera would change colour with the size asked.
void describePixels(GstStructure* s) {
    gst_structure_set(s, "format", G_TYPE_STRING, "NV12", "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
                      "interlace-mode", G_TYPE_STRING, "progressive", "colorimetry", G_TYPE_STRING, kColorimetry,
                      "chroma-site", G_TYPE_STRING, kChromaSite, nullptr);
}

GstStructure* nv12(int width, int height) {
    GstStructure* s =
        gst_structure_new("video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
    describePixels(s);
    return s;
}

// The whole rate nearest the preferred one that the structure allows.
std::optional<int> chooseRate(const GstStructure* s) {
    const GValue* rates = gst_structure_get_value(s, "framerate");
    // A structure without a framerate field does not restrict the rate, so the preferred one
    // stands untested.
    if (rates == nullptr) return kPreferredFps;
    std::optional<int> best;
    for (int fps = kMinFps; fps <= kMaxFps; ++fps) {
        GValue rate = G_VALUE_INIT;
        g_value_init(&rate, GST_TYPE_FRACTION);
        gst_value_set_fraction(&rate, fps, 1);
        // Intersecting handles a single fraction, a range and a list alike. A lone 30000/1001
        // meets no whole rate, so the result stays empty.
        const bool allowed = gst_value_intersect(nullptr, &rate, rates) != FALSE;
        g_value_unset(&rate);
        // The strict comparison keeps the lower rate on a tie: with 25 and 35 allowed, both 5 away
        // from 30, 25 is met first and stays.
        if (allowed && (!best || std::abs(fps - kPreferredFps) < std::abs(*best - kPreferredFps))) best = fps;
    }
    return best;
}

std::optional<tool::ScaledSize> offeredSize(int width, int height) {
    for (const auto& s : tool::offeredSizes())
        if (s.size.width == width && s.size.height == height) return s;
    return std::nullopt;
}

}  // namespace

GstCaps* templateCaps() {
    const auto& sizes = tool::offeredSizes();
    // Relies on offeredSizes() running from largest to smallest: back() gives the lower bounds and
    // front() the upper ones. The ranges also admit sizes between the offered ones, which
    // offeredCaps() then rules out.
    GstStructure* s =
        gst_structure_new("video/x-raw", "width", GST_TYPE_INT_RANGE, sizes.back().size.width, sizes.front().size.width,
                          "height", GST_TYPE_INT_RANGE, sizes.back().size.height, sizes.front().size.height,
                          "framerate", GST_TYPE_FRACTION_RANGE, kMinFps, 1, kMaxFps, 1, nullptr);
    describePixels(s);
    return gst_caps_new_full(s, nullptr);
}

GstCaps* offeredCaps() {
    GstCaps* caps = gst_caps_new_empty();
    for (const auto& s : tool::offeredSizes()) {
        GstStructure* structure = nv12(s.size.width, s.size.height);
        gst_structure_set(structure, "framerate", GST_TYPE_FRACTION_RANGE, kMinFps, 1, kMaxFps, 1, nullptr);
        // The caps take ownership of the structure, so it is not freed here.
        gst_caps_append_structure(caps, structure);
    }
    return caps;
}

std::optional<OpenChoice> chooseOpening(const GstCaps* acceptable) {
    if (acceptable == nullptr || gst_caps_is_empty(acceptable)) return std::nullopt;
    // ANY caps contain no structures, so the loop below would find nothing; the full offer stands
    // in for them. That list is not ANY, so the call nests only once.
    if (gst_caps_is_any(acceptable)) {
        const CapsPtr all(offeredCaps());
        return chooseOpening(all.get());
    }
    constexpr long long kPreferredArea = static_cast<long long>(kPreferredWidth) * kPreferredHeight;
    std::optional<OpenChoice> best;
    long long bestDistance = std::numeric_limits<long long>::max();
    for (guint i = 0; i < gst_caps_get_size(acceptable); ++i) {
        const GstStructure* s = gst_caps_get_structure(acceptable, i);
        // Each offered size is its own structure; a structure of the
        // intersection whose size is not a single offered one is skipped.
        int width = 0;
        int height = 0;
        // Fails for a missing field and also for a range or list, since only a plain integer can
        // be read.
        if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height)) continue;
        const auto size = offeredSize(width, height);
        const auto fps = chooseRate(s);
        if (!size || !fps) continue;
        const long long area = static_cast<long long>(width) * height;
        const long long distance = std::llabs(area - kPreferredArea);
        // Area decides: 1280x720 is 1152000 pixels from 1920x1080 and 2560x1440 is 1612800, so the
        // smaller one wins. When distance and width are both equal, the earlier structure stays,
        // with its rate.
        if (!best || distance < bestDistance || (distance == bestDistance && width > best->width)) {
            best = OpenChoice{width, height, *fps, size->scale};
            bestDistance = distance;
        }
    }
    return best;
}

GstCaps* capsFor(const OpenChoice& choice) {
    GstStructure* s = nv12(choice.width, choice.height);
    gst_structure_set(s, "framerate", GST_TYPE_FRACTION, choice.fps, 1, nullptr);
    return gst_caps_new_full(s, nullptr);
}

std::optional<OpenChoice> choiceFromCaps(const GstCaps* caps) {
    if (caps == nullptr || !gst_caps_is_fixed(caps)) return std::nullopt;
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps) || GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_NV12)
        return std::nullopt;
    const auto size = offeredSize(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
    const int n = GST_VIDEO_INFO_FPS_N(&info);
    const int d = GST_VIDEO_INFO_FPS_D(&info);
    // d is checked before the remainder, which would otherwise divide by zero. 30/1 passes,
    // 30000/1001 leaves a remainder, and 0/1 falls below kMinFps.
    if (!size || d <= 0 || n % d != 0 || n / d < kMinFps || n / d > kMaxFps) return std::nullopt;
    return OpenChoice{size->size.width, size->size.height, n / d, size->scale};
}

std::string offeredSizesText() {
    std::string text;
    for (const auto& s : tool::offeredSizes())
        text += (text.empty() ? "" : ", ") + std::to_string(s.size.width) + "x" + std::to_string(s.size.height);
    return text;
}

std::string refusalText(const GstCaps* asked) {
    std::string askedText = "nothing";
    if (asked != nullptr) {
        // The string is newly allocated for the caller, so it is copied and then released with
        // g_free.
        gchar* text = gst_caps_to_string(asked);
        askedText = text;
        g_free(text);
    }
    return "the camera cannot give what downstream accepts (" + askedText + "); sizes offered: " + offeredSizesText() +
           "; frame rates " + std::to_string(kMinFps) + ".." + std::to_string(kMaxFps) +
           " fps, whole numbers, NV12 only";
}

}  // namespace lirra::gst

// The interfaces generic applications drive a camera source through, on
// lirrasrc: GstColorBalance (the brightness, contrast and saturation
// properties as hardware channels) and GstVideoDirection (the
// "video-direction" property, another view of orientation).
#pragma once

#include <gst/video/colorbalance.h>
#include <gst/video/video.h>

#include <optional>

namespace lirra::gst {

void initColorBalance(GstColorBalanceInterface* iface);

// The library's orientation code for a direction; nullopt for one the
// camera cannot give (the quarter turns, the diagonals, auto, custom).
std::optional<int> orientationOfDirection(int direction);
// The direction an orientation code gives.
GstVideoOrientationMethod directionOfOrientation(int orientation);

}  // namespace lirra::gst

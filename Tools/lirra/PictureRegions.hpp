// Regions chosen on the picture the host receives, mapped to the fractions
// of the sensor frame that the region commands take: the image orientation
// the camera applied is undone.
#pragma once

namespace lirra::tool {

// Fractions: x, y of the top-left corner, width and height (0..1).
struct Region {
    double x, y, w, h;
};

// orientation: the lirra_open_options code (1 rotate 180, 2 mirror,
// 3 flip, anything else as delivered).
Region pictureToSensorRegion(int orientation, Region picture);

}  // namespace lirra::tool

// Regions as the user sees them, turned into regions of the sensor frame.
//
// The camera applies the orientation (lirra_open_options.orientation) to the
// picture it delivers, while the library's region commands take fractions of
// the sensor frame as the sensor reads it. A rectangle picked on the
// delivered picture therefore has the orientation undone before it is sent.
// Pure functions; no library calls.
#pragma once

namespace lirra::tool {

// Left, top, width and height as fractions (0,0 top left; 1,1 bottom right).
struct Region {
    double x, y, w, h;
};

// orientation: the lirra_open_options code (1 rotate 180, 2 mirror, 3 flip,
// anything else as delivered).
//   normal:     unchanged
//   rotate-180: x' = 1 - x - w, y' = 1 - y - h
//   mirror:     x' = 1 - x - w
//   flip:       y' = 1 - y - h
// Each orientation is its own inverse, so the same function also turns a
// sensor region into picture coordinates.
Region pictureToSensorRegion(int orientation, Region picture);

}  // namespace lirra::tool

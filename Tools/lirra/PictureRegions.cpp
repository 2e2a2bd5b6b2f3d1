#include "PictureRegions.hpp"

namespace lirra::tool {

Region pictureToSensorRegion(int orientation, Region picture) {
    Region sensor = picture;
    const bool mirrored = orientation == 1 || orientation == 2;  // rotate 180 and mirror turn x around
    const bool flipped = orientation == 1 || orientation == 3;   // rotate 180 and flip turn y around
    if (mirrored) sensor.x = 1.0 - picture.x - picture.w;
    if (flipped) sensor.y = 1.0 - picture.y - picture.h;
    return sensor;
}

}  // namespace lirra::tool

// What the session benchmarks open a camera with and the control record they
// start from, the same on both camera stacks.
#pragma once

#include "LirraBridge.h"

// 30 fps NV12 at `width` (3840, 1920, 960, 480 …: the 4K sensor's width
// divided by the ISP; 3840 and wider take the sensor's full size).
inline lirra_open_options frameOptions(int width) {
    lirra_open_options o{};
    o.fps = 30;
    if (width >= 3840) {
        o.skip_isp_scale = true;
    } else {
        o.isp_scale_numerator = 1;
        o.isp_scale_denominator = 3840 / width;
    }
    return o;
}

// Automatic exposure, continuous autofocus, automatic white balance.
inline lirra_controls baseControls() {
    lirra_controls c{};
    c.auto_exposure = true;
    c.af_mode = 3;
    c.awb_mode = 1;
    return c;
}

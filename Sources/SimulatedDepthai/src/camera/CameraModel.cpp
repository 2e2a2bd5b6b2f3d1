#include "camera/CameraModel.hpp"

#include <algorithm>
#include <cmath>

namespace lirra::sim::detail {

namespace {

// Geometric approach of an automatic value towards its target, settling
// exactly once it is within 'snap' (automatic modes converge over a few
// frames and then hold still, as a camera's do).
double approach(double value, double target, double snap) {
    if(std::abs(target - value) <= snap) return target;
    return value + 0.45 * (target - value);
}

}  // namespace

void CameraModel::apply(const Raw& c) {
    using C = Raw::Command;
    if(c.getCommand(C::STOP_STREAM)) sensorStopped = true;
    if(c.getCommand(C::START_STREAM)) sensorStopped = false;
    if(c.getCommand(C::AE_AUTO)) aeManual = false;
    if(c.getCommand(C::AE_MANUAL)) {
        aeManual = true;
        manualExpUs = c.expManual.exposureTimeUs;
        manualIso = c.expManual.sensitivityIso;
    }
    if(c.getCommand(C::EXPOSURE_COMPENSATION)) expComp = std::clamp<int>(c.expCompensation, -9, 9);
    if(c.getCommand(C::AE_LOCK)) aeLock = c.aeLockMode;
    if(c.getCommand(C::AE_REGION) && sensorWidth > 0 && sensorHeight > 0) {
        const auto& r = c.aeRegion;
        const double x0 = static_cast<double>(r.x) / sensorWidth, y0 = static_cast<double>(r.y) / sensorHeight;
        const double x1 = std::min(1.0, x0 + std::max(1, static_cast<int>(r.width)) / static_cast<double>(sensorWidth));
        const double y1 = std::min(1.0, y0 + std::max(1, static_cast<int>(r.height)) / static_cast<double>(sensorHeight));
        // A dark region asks for more light, a bright one for less.
        metering = std::clamp(sceneLight(0, 0, 1, 1) / std::max(1e-6, sceneLight(x0, y0, x1, y1)), 1.0 / 8, 8.0);
    }
    if(c.getCommand(C::AF_LENS_RANGE)) {
        lensLo = std::min(c.lensPosAutoInfinity, c.lensPosAutoMacro);
        lensHi = std::max(c.lensPosAutoInfinity, c.lensPosAutoMacro);
    }
    if(c.getCommand(C::AF_MODE)) {
        afMode = c.autoFocusMode;
        manualFocus = false;
    }
    if(c.getCommand(C::MOVE_LENS)) {
        manualFocus = true;
        lens = lensTarget = c.lensPosition;
        afFramesLeft = 0;
    }
    if(c.getCommand(C::MOVE_LENS_RAW)) {
        manualFocus = true;
        lens = lensTarget = std::clamp(static_cast<double>(c.lensPositionRaw), 0.0, 1.0) * 255.0;
        afFramesLeft = 0;
    }
    if(c.getCommand(C::AF_TRIGGER) && !manualFocus) {
        // A focus sweep inside the autofocus lens range: the lens runs
        // to the range end farther away, then back to the sharpest
        // position it passed, over a few frames.
        ++afTriggers;
        afSweepEnd = std::abs(lens - lensLo) > std::abs(lens - lensHi) ? lensLo : lensHi;
        lensTarget = std::clamp(kSceneFocusLens, lensLo, lensHi);
        afFramesLeft = 7;
    }
    if(c.getCommand(C::WB_COLOR_TEMP)) {
        wbManual = true;
        wbK = std::clamp<int>(c.wbColorTemp, 1000, 12000);
    }
    if(c.getCommand(C::AWB_MODE)) {
        wbManual = false;
        awbMode = c.awbMode;
    }
    if(c.getCommand(C::AWB_LOCK)) awbLock = c.awbLockMode;
    if(c.getCommand(C::BRIGHTNESS)) brightness = std::clamp<int>(c.brightness, -10, 10);
    if(c.getCommand(C::CONTRAST)) contrast = std::clamp<int>(c.contrast, -10, 10);
    if(c.getCommand(C::SATURATION)) saturation = std::clamp<int>(c.saturation, -10, 10);
    if(c.getCommand(C::SHARPNESS)) sharpness = std::clamp<int>(c.sharpness, 0, 4);
    if(c.getCommand(C::LUMA_DENOISE)) lumaDenoise = std::clamp<int>(c.lumaDenoise, 0, 4);
    if(c.getCommand(C::CHROMA_DENOISE)) chromaDenoise = std::clamp<int>(c.chromaDenoise, 0, 4);
}

dai::RawImgFrame::CameraSettings CameraModel::nextFrame(double fps) {
    dai::RawImgFrame::CameraSettings cs;
    // Exposure and ISO.
    if(aeManual) {
        cs.exposureTimeUs = static_cast<int32_t>(manualExpUs);
        cs.sensitivityIso = static_cast<int32_t>(manualIso);
        // Automatic exposure resumes from here.
        lastExpUs = std::clamp<int>(cs.exposureTimeUs, 1, 33000);
        lastIso = std::clamp<int>(cs.sensitivityIso, 100, 1600);
    } else if(aeLock) {
        cs.exposureTimeUs = lastExpUs;
        cs.sensitivityIso = lastIso;
    } else {
        // The scene needs the reference exposure x ISO product (one
        // compensation step is a third of a stop); the time is limited by
        // the frame period and ISO makes up the rest.
        const double maxExp = std::min(33000.0, 1e6 / std::max(1.0, fps));
        const double target = static_cast<double>(kReferenceExposureUs) * kReferenceIso * std::pow(2.0, expComp / 3.0) * metering;
        const double current = static_cast<double>(lastExpUs) * lastIso;
        const double product = std::exp(approach(std::log(current), std::log(target), 0.02));
        const double exp = std::clamp(product / kReferenceIso, 100.0, maxExp);
        const double iso = std::clamp(product / exp, 100.0, 1600.0);
        lastExpUs = static_cast<int>(std::lround(exp));
        lastIso = static_cast<int>(std::lround(iso / 10.0) * 10);
        cs.exposureTimeUs = lastExpUs;
        cs.sensitivityIso = lastIso;
    }
    // Lens.
    if(!manualFocus) {
        if(afFramesLeft > 3) {
            lens += (afSweepEnd - lens) / (afFramesLeft - 3);
            --afFramesLeft;
        } else if(afFramesLeft > 0) {
            lens += (lensTarget - lens) / afFramesLeft;
            --afFramesLeft;
        } else if(afMode == Raw::AutoFocusMode::CONTINUOUS_VIDEO || afMode == Raw::AutoFocusMode::CONTINUOUS_PICTURE) {
            // Continuous autofocus follows the scene inside the range.
            lensTarget = std::clamp(kSceneFocusLens, lensLo, lensHi);
            lens = approach(lens, lensTarget, 1.0);
        }
    }
    cs.lensPosition = static_cast<int32_t>(std::lround(std::clamp(lens, 0.0, 255.0)));
    cs.lensPositionRaw = static_cast<float>(cs.lensPosition / 255.0);
    // Colour temperature.
    if(wbManual) {
        lastWb = wbK;
    } else if(!awbLock) {
        switch(awbMode) {
            case Raw::AutoWhiteBalanceMode::OFF: break;
            case Raw::AutoWhiteBalanceMode::AUTO:
                // Converges on the scene's light (in mired, as the eye sees steps).
                lastWb = static_cast<int>(std::lround(1e6 / approach(1e6 / std::max(1000, lastWb), 1e6 / kSceneLightK, 1.0)));
                break;
            case Raw::AutoWhiteBalanceMode::INCANDESCENT: lastWb = 2800; break;
            case Raw::AutoWhiteBalanceMode::FLUORESCENT: lastWb = 4000; break;
            case Raw::AutoWhiteBalanceMode::WARM_FLUORESCENT: lastWb = 3000; break;
            case Raw::AutoWhiteBalanceMode::DAYLIGHT: lastWb = 5500; break;
            case Raw::AutoWhiteBalanceMode::CLOUDY_DAYLIGHT: lastWb = 6500; break;
            case Raw::AutoWhiteBalanceMode::TWILIGHT: lastWb = 8000; break;
            case Raw::AutoWhiteBalanceMode::SHADE: lastWb = 7500; break;
        }
    }
    cs.wbColorTemp = lastWb;
    return cs;
}

}  // namespace lirra::sim::detail

#include "lirra/camera/CameraModel.hpp"

#include <algorithm>
#include <cmath>

namespace lirra::camera {

namespace {

// Geometric approach of an automatic value towards its target, settling
// exactly once it is within 'snap' (automatic modes converge over a few
// frames and then hold still, as a camera's do).
double approach(double value, double target, double snap) {
    if (std::abs(target - value) <= snap) return target;
    return value + 0.45 * (target - value);
}

}  // namespace

void CameraModel::apply(const ControlMessage& c) {
    using C = Command;
    if (c.has(C::StopStream)) sensorStopped = true;
    if (c.has(C::StartStream)) sensorStopped = false;
    if (c.has(C::AeAuto)) aeManual = false;
    if (c.has(C::AeManual)) {
        aeManual = true;
        manualExpUs = c.expManual.exposureTimeUs;
        manualIso = c.expManual.sensitivityIso;
    }
    if (c.has(C::ExposureCompensation)) expComp = std::clamp<int>(c.expCompensation, -9, 9);
    if (c.has(C::AeLock)) aeLock = c.aeLockMode;
    if (c.has(C::AeRegion) && sensorWidth > 0 && sensorHeight > 0) {
        const auto& r = c.aeRegion;
        const double x0 = static_cast<double>(r.x) / sensorWidth, y0 = static_cast<double>(r.y) / sensorHeight;
        const double x1 = std::min(1.0, x0 + std::max(1, static_cast<int>(r.width)) / static_cast<double>(sensorWidth));
        const double y1 =
            std::min(1.0, y0 + std::max(1, static_cast<int>(r.height)) / static_cast<double>(sensorHeight));
        // A dark region asks for more light, a bright one for less.
        metering = std::clamp(sceneLight(0, 0, 1, 1) / std::max(1e-6, sceneLight(x0, y0, x1, y1)), 1.0 / 8, 8.0);
    }
    if (c.has(C::AfLensRange)) {
        lensLo = std::min(c.lensPosAutoInfinity, c.lensPosAutoMacro);
        lensHi = std::max(c.lensPosAutoInfinity, c.lensPosAutoMacro);
    }
    if (c.has(C::AfMode)) {
        afMode = c.autoFocusMode;
        manualFocus = false;
    }
    if (c.has(C::MoveLens)) {
        manualFocus = true;
        lens = lensTarget = c.lensPosition;
        afFramesLeft = 0;
    }
    if (c.has(C::MoveLensRaw)) {
        manualFocus = true;
        lens = lensTarget = std::clamp(static_cast<double>(c.lensPositionRaw), 0.0, 1.0) * 255.0;
        afFramesLeft = 0;
    }
    if (c.has(C::AfTrigger) && !manualFocus) {
        // A focus sweep inside the autofocus lens range: the lens runs
        // to the range end farther away, then back to the sharpest
        // position it passed, over a few frames.
        ++afTriggers;
        afSweepEnd = std::abs(lens - lensLo) > std::abs(lens - lensHi) ? lensLo : lensHi;
        lensTarget = std::clamp(kSceneFocusLens, lensLo, lensHi);
        afFramesLeft = 7;
    }
    if (c.has(C::WbColorTemp)) {
        wbManual = true;
        wbK = std::clamp<int>(c.wbColorTemp, 1000, 12000);
    }
    if (c.has(C::AwbMode)) {
        wbManual = false;
        awbMode = c.awbMode;
    }
    if (c.has(C::AwbLock)) awbLock = c.awbLockMode;
    if (c.has(C::Brightness)) brightness = std::clamp<int>(c.brightness, -10, 10);
    if (c.has(C::Contrast)) contrast = std::clamp<int>(c.contrast, -10, 10);
    if (c.has(C::Saturation)) saturation = std::clamp<int>(c.saturation, -10, 10);
    if (c.has(C::Sharpness)) sharpness = std::clamp<int>(c.sharpness, 0, 4);
    if (c.has(C::LumaDenoise)) lumaDenoise = std::clamp<int>(c.lumaDenoise, 0, 4);
    if (c.has(C::ChromaDenoise)) chromaDenoise = std::clamp<int>(c.chromaDenoise, 0, 4);
}

FrameSettings CameraModel::nextFrame(double fps) {
    FrameSettings cs;
    // Exposure and ISO.
    if (aeManual) {
        cs.exposureUs = static_cast<std::int32_t>(manualExpUs);
        cs.iso = static_cast<std::int32_t>(manualIso);
        // Automatic exposure resumes from here.
        lastExpUs = std::clamp<int>(cs.exposureUs, 1, 33000);
        lastIso = std::clamp<int>(cs.iso, 100, 1600);
    } else if (aeLock) {
        cs.exposureUs = lastExpUs;
        cs.iso = lastIso;
    } else {
        // The scene needs the reference exposure x ISO product (one
        // compensation step is a third of a stop); the time is limited by
        // the frame period and ISO makes up the rest.
        const double maxExp = std::min(33000.0, 1e6 / std::max(1.0, fps));
        const double target =
            static_cast<double>(kReferenceExposureUs) * kReferenceIso * std::pow(2.0, expComp / 3.0) * metering;
        const double current = static_cast<double>(lastExpUs) * lastIso;
        const double product = std::exp(approach(std::log(current), std::log(target), 0.02));
        const double exp = std::clamp(product / kReferenceIso, 100.0, maxExp);
        const double iso = std::clamp(product / exp, 100.0, 1600.0);
        lastExpUs = static_cast<int>(std::lround(exp));
        lastIso = static_cast<int>(std::lround(iso / 10.0) * 10);
        cs.exposureUs = lastExpUs;
        cs.iso = lastIso;
    }
    // Lens.
    if (!manualFocus) {
        if (afFramesLeft > 3) {
            lens += (afSweepEnd - lens) / (afFramesLeft - 3);
            --afFramesLeft;
        } else if (afFramesLeft > 0) {
            lens += (lensTarget - lens) / afFramesLeft;
            --afFramesLeft;
        } else if (afMode == AutoFocusMode::ContinuousVideo || afMode == AutoFocusMode::ContinuousPicture) {
            // Continuous autofocus follows the scene inside the range.
            lensTarget = std::clamp(kSceneFocusLens, lensLo, lensHi);
            lens = approach(lens, lensTarget, 1.0);
        }
    }
    cs.lensPosition = static_cast<std::int32_t>(std::lround(std::clamp(lens, 0.0, 255.0)));
    cs.lensPositionRaw = static_cast<float>(cs.lensPosition / 255.0);
    // Colour temperature.
    if (wbManual) {
        lastWb = wbK;
    } else if (!awbLock) {
        switch (awbMode) {
        case AutoWhiteBalanceMode::Off: break;
        case AutoWhiteBalanceMode::Auto:
            // Converges on the scene's light (in mired, as the eye sees steps).
            lastWb =
                static_cast<int>(std::lround(1e6 / approach(1e6 / std::max(1000, lastWb), 1e6 / kSceneLightK, 1.0)));
            break;
        case AutoWhiteBalanceMode::Incandescent: lastWb = 2800; break;
        case AutoWhiteBalanceMode::Fluorescent: lastWb = 4000; break;
        case AutoWhiteBalanceMode::WarmFluorescent: lastWb = 3000; break;
        case AutoWhiteBalanceMode::Daylight: lastWb = 5500; break;
        case AutoWhiteBalanceMode::CloudyDaylight: lastWb = 6500; break;
        case AutoWhiteBalanceMode::Twilight: lastWb = 8000; break;
        case AutoWhiteBalanceMode::Shade: lastWb = 7500; break;
        }
    }
    cs.colorTemperatureK = lastWb;
    return cs;
}

}  // namespace lirra::camera

#pragma once

#include <chrono>
#include <memory>

#include "depthai-shared/common/CameraExposureOffset.hpp"
#include "depthai-shared/datatype/RawImgFrame.hpp"
#include "depthai/pipeline/datatype/Buffer.hpp"

namespace dai {

// An image with the sensor settings it was captured with. There is no stride
// or plane-offset getter: read them from the wire form,
// std::dynamic_pointer_cast<RawImgFrame>(frame->getRaw())->fb.
class ImgFrame : public Buffer {
    std::shared_ptr<RawBuffer> serialize() const override;
    RawImgFrame& img;

 public:
    using Type = RawImgFrame::Type;
    using Specs = RawImgFrame::Specs;
    using CameraSettings = RawImgFrame::CameraSettings;

    ImgFrame();
    explicit ImgFrame(std::shared_ptr<RawImgFrame> ptr);
    ~ImgFrame() override;

    using Buffer::getTimestamp;
    using Buffer::getTimestampDevice;
    // Timestamp at the start, middle or end of the exposure window.
    std::chrono::time_point<std::chrono::steady_clock, std::chrono::steady_clock::duration> getTimestamp(CameraExposureOffset offset) const;
    std::chrono::time_point<std::chrono::steady_clock, std::chrono::steady_clock::duration> getTimestampDevice(CameraExposureOffset offset) const;

    unsigned int getInstanceNum() const;
    unsigned int getCategory() const;
    unsigned int getWidth() const;
    unsigned int getHeight() const;
    Type getType() const;

    std::chrono::microseconds getExposureTime() const;
    // ISO.
    int getSensitivity() const;
    // 0..255, or -1 when not available.
    int getLensPosition() const;
    // 0.0..1.0.
    float getLensPositionRaw() const;
    // Kelvin.
    int getColorTemperature() const;
};

}  // namespace dai

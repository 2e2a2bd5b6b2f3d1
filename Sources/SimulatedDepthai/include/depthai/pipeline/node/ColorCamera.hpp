#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "depthai-shared/common/CameraBoardSocket.hpp"
#include "depthai-shared/common/CameraImageOrientation.hpp"
#include "depthai-shared/properties/ColorCameraProperties.hpp"
#include "depthai/pipeline/Node.hpp"

namespace dai {
namespace node {

// The colour camera. Setters return void (they do not chain). Defaults:
// socket AUTO, orientation AUTO, 1080P, 30 fps, interleaved, BGR.
class ColorCamera : public Node {
 public:
    using Properties = ColorCameraProperties;
    static constexpr const char* NAME = "ColorCamera";

    ColorCamera(const std::shared_ptr<PipelineImpl>& par, int64_t nodeId);
    ~ColorCamera() override;

    const char* getName() const override;

    Properties properties;

    // CameraControl messages for this camera.
    Input inputControl{*this, "inputControl", Input::Type::SReceiver, true, 8, {{DatatypeEnum::CameraControl, false}}};
    // NV12 frames of the ISP-scaled sensor image.
    Output video{*this, "video", Output::Type::MSender, {{DatatypeEnum::ImgFrame, false}}};

    void setBoardSocket(CameraBoardSocket boardSocket);
    CameraBoardSocket getBoardSocket() const;
    void setImageOrientation(CameraImageOrientation imageOrientation);
    CameraImageOrientation getImageOrientation() const;
    void setResolution(ColorCameraProperties::SensorResolution resolution);
    ColorCameraProperties::SensorResolution getResolution() const;
    void setInterleaved(bool interleaved);
    bool getInterleaved() const;
    void setFps(float fps);
    float getFps() const;

    void setIspScale(int numerator, int denominator);
    void setIspScale(std::tuple<int, int> scale);
    void setIspScale(int horizNum, int horizDenom, int vertNum, int vertDenom);
    void setIspScale(std::tuple<int, int> horizScale, std::tuple<int, int> vertScale);

    // Sensor resolution, before ISP scaling (THE_4_K: 3840 x 2160).
    std::tuple<int, int> getResolutionSize() const;
    int getResolutionWidth() const;
    int getResolutionHeight() const;
    // After ISP scaling: ceil(sensor * num / den), rounded up to even.
    std::tuple<int, int> getIspSize() const;
    int getIspWidth() const;
    int getIspHeight() const;
    std::tuple<int, int> getVideoSize() const;
    int getVideoWidth() const;
    int getVideoHeight() const;

 protected:
    std::shared_ptr<Node> cloneInto(const std::shared_ptr<PipelineImpl>& p) const override;
    std::string propertiesJson() const override;
};

}  // namespace node
}  // namespace dai

// Helpers shared by the simulator tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <depthai/depthai.hpp>
#include <gtest/gtest.h>
#include <lirra/sim/Simulator.hpp>

namespace simtest {

// A scenario with one camera; delays scaled down so boots take milliseconds.
inline std::string oneCamera(const std::string& state, const std::string& extra = "", const std::string& top = "") {
    return R"({"timeScale": 0.01,)" + top + R"( "cameras": [{"mxid": "MXA", "name": "1.1", "state": ")" + state +
           R"(", "sensor": "IMX378", "usbSpeed": "super", "latencyMs": 5)" + extra + "}]}";
}

// The pipeline the library builds: 4K colour camera -> "video", "control" -> camera;
// with 'mjpeg' the video through a VideoEncoder's MJPEG preset and its bitstream.
struct TestPipeline {
    dai::Pipeline pipeline;
    std::shared_ptr<dai::node::ColorCamera> camera;

    explicit TestPipeline(float fps = 30.f, int ispNum = 0, int ispDen = 0, dai::CameraImageOrientation orientation = dai::CameraImageOrientation::NORMAL,
                          bool mjpeg = false) {
        camera = pipeline.create<dai::node::ColorCamera>();
        camera->setBoardSocket(dai::CameraBoardSocket::CAM_A);
        camera->setResolution(dai::ColorCameraProperties::SensorResolution::THE_4_K);
        camera->setInterleaved(false);
        camera->setFps(fps);
        if(ispNum > 0 && ispDen > 0) camera->setIspScale(ispNum, ispDen);
        camera->setImageOrientation(orientation);
        auto out = pipeline.create<dai::node::XLinkOut>();
        out->setStreamName("video");
        out->input.setBlocking(false);
        out->input.setQueueSize(1);
        if(mjpeg) {
            auto encoder = pipeline.create<dai::node::VideoEncoder>();
            encoder->setDefaultProfilePreset(fps, dai::VideoEncoderProperties::Profile::MJPEG);
            camera->video.link(encoder->input);
            encoder->bitstream.link(out->input);
        } else {
            camera->video.link(out->input);
        }
        auto in = pipeline.create<dai::node::XLinkIn>();
        in->setStreamName("control");
        in->out.link(camera->inputControl);
    }
};

// Polls (bounded) for a frame; nullptr when none came within the timeout.
inline std::shared_ptr<dai::ImgFrame> nextFrame(const std::shared_ptr<dai::DataOutputQueue>& q, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while(std::chrono::steady_clock::now() < deadline) {
        if(auto f = q->tryGet<dai::ImgFrame>()) return f;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while(std::chrono::steady_clock::now() < deadline) {
        if(pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// The one camera the bus lists in `state` (a test failure when there is not
// exactly one).
inline dai::DeviceInfo only(XLinkDeviceState_t state) {
    auto devs = dai::XLinkConnection::getAllConnectedDevices(state, true, X_LINK_MYRIAD_X);
    EXPECT_EQ(devs.size(), 1u);
    return devs.empty() ? dai::DeviceInfo() : devs.front();
}

inline std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace simtest

#pragma once

#include <cstdint>

#include "depthai-shared/datatype/RawBuffer.hpp"

namespace dai {

// Wire form of an image frame: the frame-buffer layout and the sensor settings
// that were in force when it was captured.
struct RawImgFrame : public RawBuffer {
    enum class Type {
        YUV422i,
        YUV444p,
        YUV420p,
        YUV422p,
        YUV400p,
        RGBA8888,
        RGB161616,
        RGB888p,
        BGR888p,
        RGB888i,
        BGR888i,
        RAW16,
        RAW10,
        RAW8,
        NV12,
        NV21,
        BITSTREAM,
        GRAY8,
        NONE,
    };

    // Layout of the planes inside 'data': for NV12, the luma plane at
    // p1Offset and the interleaved chroma plane at p2Offset, both 'stride'
    // bytes per row.
    struct Specs {
        Type type = Type::NONE;
        unsigned int width = 0;
        unsigned int height = 0;
        unsigned int stride = 0;
        unsigned int bytesPP = 0;
        unsigned int p1Offset = 0;
        unsigned int p2Offset = 0;
        unsigned int p3Offset = 0;
    };

    struct CameraSettings {
        int32_t exposureTimeUs = 0;
        int32_t sensitivityIso = 0;
        int32_t lensPosition = -1;
        int32_t wbColorTemp = 0;
        float lensPositionRaw = 0.0f;
    };

    Specs fb;
    CameraSettings cam;
    uint32_t category = 0;
    uint32_t instanceNum = 0;

    ~RawImgFrame() override;
    DatatypeEnum getType() const override;
};

}  // namespace dai

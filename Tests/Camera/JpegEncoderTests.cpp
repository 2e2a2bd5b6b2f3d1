// The camera's JPEG encoder: what it makes of drawn frames is a baseline
// 4:2:0 JPEG file of the frame's size that libjpeg-turbo decodes back to
// within 35 dB of the picture at the MJPEG preset's quality, smaller at
// lower qualities; sizes it cannot take are refused without output.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <vector>

#include "CameraTestSupport.hpp"
#include "lirra/camera/JpegEncoder.hpp"
#include "../Support/Psnr.hpp"

using namespace cameratest;

namespace {

using lirra::test::psnr;

// The sequence number is fixed at 42 and every setting except the size keeps its default, so the
// size is the only input that differs between calls.
Picture frameAt(int width, int height) {
    FrameRenderer renderer;
    PictureSettings s;
    s.width = width;
    s.height = height;
    Picture p;
    Canvas canvas;
    p.layout = renderer.render(s, 42, p.nv12, canvas);
    return p;
}

}  // namespace

TEST(JpegEncoder, FramesDecodeBackToThePicture) {
    struct Row {
        int width, height, quality;
        double minLumaDb, minChromaDb;
    };
    // A 4:2:0 JPEG is coded in blocks of 16x16 pixels. 1080 and 360 rows each leave 8 over (67 *
    // 16 + 8 and 22 * 16 + 8), so those rows also cover a partly filled last block row, while 720
    // divides evenly.
    for (const Row& row : {Row{1920, 1080, 95, 35, 35}, Row{1280, 720, 95, 35, 35}, Row{640, 360, 80, 30, 30}}) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) + " q" + std::to_string(row.quality));
        const Picture p = frameAt(row.width, row.height);
        JpegEncoder encoder;
        std::vector<std::uint8_t> out = {0xAA};  // appended after what is there
        const std::size_t size = encoder.encode(p.nv12.data(), row.width, row.height, row.quality, out);
        ASSERT_GT(size, 0u);
        ASSERT_EQ(out.size(), size + 1);
        EXPECT_EQ(out[0], 0xAA);
        EXPECT_EQ(out[1], 0xFF);
        EXPECT_EQ(out[2], 0xD8) << "SOI";
        EXPECT_EQ(out[out.size() - 2], 0xFF);
        EXPECT_EQ(out.back(), 0xD9) << "EOI";

        tjhandle d = tjInitDecompress();
        int w = 0, h = 0, sub = -1, colorspace = -1;
        // The file starts one byte in, behind the 0xAA already in the vector.
        ASSERT_EQ(tjDecompressHeader3(d, out.data() + 1, size, &w, &h, &sub, &colorspace), 0);
        EXPECT_EQ(w, row.width);
        EXPECT_EQ(h, row.height);
        EXPECT_EQ(sub, TJSAMP_420);
        // Each chroma plane is halved both ways: 640x360 gives 230400 luma samples and 57600 each
        // of U and V.
        const std::size_t luma = static_cast<std::size_t>(w) * h, chroma = luma / 4;
        std::vector<std::uint8_t> y(luma), u(chroma), v(chroma);
        unsigned char* planes[3] = {y.data(), u.data(), v.data()};
        // Strides equal to the plane widths leave no row padding, so each plane can be compared as
        // one run of samples.
        int strides[3] = {w, w / 2, w / 2};
        ASSERT_EQ(tjDecompressToYUVPlanes(d, out.data() + 1, size, planes, w, strides, h, 0), 0);
        tjDestroy(d);
        std::vector<std::uint8_t> su(chroma), sv(chroma);
        // NV12 keeps U and V interleaved after the luma, while the decoder fills separate planes.
        // At 640x360 the first pair is read from bytes 230400 and 230401.
        for (std::size_t i = 0; i < chroma; ++i) {
            su[i] = p.nv12[luma + 2 * i];
            sv[i] = p.nv12[luma + 2 * i + 1];
        }
        EXPECT_GE(psnr(p.nv12.data(), y.data(), luma), row.minLumaDb);
        EXPECT_GE(psnr(su.data(), u.data(), chroma), row.minChromaDb);
        EXPECT_GE(psnr(sv.data(), v.data(), chroma), row.minChromaDb);
    }
}

TEST(JpegEncoder, LowerQualityGivesSmallerFiles) {
    const Picture p = frameAt(1280, 720);
    JpegEncoder encoder;
    // Encoding appends, so each quality needs its own vector for the sizes to be comparable.
    std::vector<std::uint8_t> high, low;
    ASSERT_GT(encoder.encode(p.nv12.data(), 1280, 720, 95, high), 0u);
    ASSERT_GT(encoder.encode(p.nv12.data(), 1280, 720, 50, low), 0u);
    EXPECT_LT(low.size(), high.size());
    // The raw frame is 1382400 bytes, so the limit is 345600.
    EXPECT_LT(high.size(), p.nv12.size() / 4) << "far smaller than the raw frame";
}

TEST(JpegEncoder, SizesItCannotTakeGiveNothing) {
    const std::vector<std::uint8_t> nv12(64 * 64 * 3 / 2, 128);
    JpegEncoder encoder;
    // All three calls share this vector, so the one check at the end covers each refusal.
    std::vector<std::uint8_t> out;
    EXPECT_EQ(encoder.encode(nv12.data(), 63, 64, 95, out), 0u) << "odd width";
    EXPECT_EQ(encoder.encode(nv12.data(), 0, 64, 95, out), 0u);
    EXPECT_EQ(encoder.encode(nullptr, 64, 64, 95, out), 0u);
    EXPECT_TRUE(out.empty());
}

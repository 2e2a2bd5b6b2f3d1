// The tool's value parsing, region mapping and image files, without a camera.
#include "ImageFiles.hpp"
#include "Options.hpp"
#include "Subprocess.hpp"
#include "UsbNotice.hpp"
#include "ToolTestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

using namespace lirra::tool;
using lirra::test::readPng;
using lirra::test::TempDir;

// Covers the syntax of the three option values; which region values are in range is tested further
// down. Wrong input must throw std::invalid_argument in each case, never yield a default.
TEST(ToolOptions, RegionsScalesOrientations) {
    const Region r = parseRegion("0.25,0.5,0.125,1");
    EXPECT_FLOAT_EQ(r.x, 0.25f);
    EXPECT_FLOAT_EQ(r.y, 0.5f);
    EXPECT_FLOAT_EQ(r.w, 0.125f);
    EXPECT_FLOAT_EQ(r.h, 1.0f);
    // Too few and too many fields, fields that are not numbers, an empty field, and nan. The last
    // one needs care in the parser: every ordering comparison with nan is false, so a test for
    // "below 0 or above 1" would let it through.
    for (const char* bad : {"", "1,2,3", "1,2,3,4,5", "a,b,c,d", "0.1,,0.2,0.3", "nan,0,1,1"})
        EXPECT_THROW(parseRegion(bad), std::invalid_argument) << bad;

    const IspScale s = parseIspScale("1/3");
    EXPECT_EQ(s.numerator, 1);
    EXPECT_EQ(s.denominator, 3);
    // A scale needs both parts, each positive, and may not enlarge: 4/3 is refused although it is
    // well formed. 1/1 is the largest scale in use.
    for (const char* bad : {"", "3", "0/3", "1/0", "4/3", "1/x", "-1/3"})
        EXPECT_THROW(parseIspScale(bad), std::invalid_argument) << bad;

    // The numbers are the codes that pictureToSensorRegion takes, and its test below uses names
    // and bare codes side by side, so renumbering an orientation breaks both tests.
    EXPECT_EQ(parseOrientation("normal"), 0);
    EXPECT_EQ(parseOrientation("rotate-180"), 1);
    EXPECT_EQ(parseOrientation("mirror"), 2);
    EXPECT_EQ(parseOrientation("flip"), 3);
    EXPECT_THROW(parseOrientation("rotate-90"), std::invalid_argument);
}

namespace {

// A 4x2 NV12 frame: two 2x2 blocks of one colour each.
Nv12Frame twoColours(std::uint8_t y0, std::uint8_t u0, std::uint8_t v0, std::uint8_t y1, std::uint8_t u1,
                     std::uint8_t v1) {
    // Both luma rows are the same: two pixels of the first colour, then two of the second. The
    // chroma plane has a single row because NV12 stores one U,V pair for each 2x2 block of pixels.
    const std::uint8_t yPlane[8] = {y0, y0, y1, y1, y0, y0, y1, y1};
    const std::uint8_t uvPlane[4] = {u0, v0, u1, v1};
    Nv12Frame f;
    // The two strides equal the row length of 4 bytes, so there is no padding; the last two
    // arguments are the width and height in pixels.
    f.assign(yPlane, 4, uvPlane, 4, 4, 2);
    return f;
}

}  // namespace

TEST(ToolImages, Bt601LimitedRangeToRgb) {
    struct Case {
        std::uint8_t y, u, v;
        int r, g, b;
    };
    // In limited range, black is Y 16, white is Y 235 and 128 means no colour. Grey 126 gives (126
    // - 16) * 255 / 219, about 128. For red, 1.164 * (81 - 16) + 1.596 * (240 - 128) is about 254,
    // which is why the checks allow a difference of 2 for rounding.
    const Case cases[] = {
        {235, 128, 128, 255, 255, 255}, {16, 128, 128, 0, 0, 0},  {210, 16, 146, 255, 255, 0},
        {81, 90, 240, 255, 0, 0},       {145, 54, 34, 0, 255, 0}, {41, 240, 110, 0, 0, 255},
        {126, 128, 128, 128, 128, 128},
    };
    for (const Case& c : cases) {
        // The colour under test fills the left block and black the right one, so the first three
        // bytes of the result are the red, green and blue of a pixel in the tested colour.
        const auto rgb = nv12ToRgb(twoColours(c.y, c.u, c.v, 16, 128, 128));
        EXPECT_NEAR(rgb[0], c.r, 2) << int(c.y) << "," << int(c.u) << "," << int(c.v);
        EXPECT_NEAR(rgb[1], c.g, 2) << int(c.y) << "," << int(c.u) << "," << int(c.v);
        EXPECT_NEAR(rgb[2], c.b, 2) << int(c.y) << "," << int(c.u) << "," << int(c.v);
    }
}

TEST(ToolImages, FramesWithStridesArePacked) {
    // Rows are 6 bytes apart but only 4 bytes wide, and the padding is filled with 99. If assign
    // copied whole strides, 99 would turn up in the data; packed, the frame is 8 luma bytes
    // followed directly by 4 chroma bytes.
    const std::uint8_t y[2 * 6] = {1, 2, 3, 4, 99, 99, 5, 6, 7, 8, 99, 99};
    const std::uint8_t uv[6] = {10, 11, 12, 13, 99, 99};
    Nv12Frame f;
    f.assign(y, 6, uv, 6, 4, 2);
    const std::vector<std::uint8_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13};
    EXPECT_EQ(f.data, expected);
}

TEST(ToolImages, PngRoundTrip) {
    TempDir dir;
    const Nv12Frame f = twoColours(81, 90, 240, 41, 240, 110);  // red | blue
    writePng(dir.file("a.png"), f.width, f.height, nv12ToRgb(f));
    const auto img = readPng(dir.file("a.png"));
    ASSERT_EQ(img.width, 4);
    ASSERT_EQ(img.height, 2);
    // One pixel from the bottom left and one from the top right: swapped channels, or a picture
    // mirrored left to right, would show the wrong colour in them.
    EXPECT_TRUE(lirra::test::near(img.at(0, 1), 255, 0, 0, 2));
    EXPECT_TRUE(lirra::test::near(img.at(3, 0), 0, 0, 255, 2));
    // The pixels are fine and only the directory is missing, so this is a runtime_error, not the
    // invalid_argument used for bad option values.
    EXPECT_THROW(writePng(dir.file("no/such/dir.png"), f.width, f.height, nv12ToRgb(f)), std::runtime_error);
}

TEST(ToolImages, Y4mDeinterleavesChroma) {
    TempDir dir;
    Y4mWriter w;
    w.open(dir.file("v.y4m"), 4, 2, 25);
    // Six different values, so that each byte in the file can be traced back to its plane and
    // block.
    const Nv12Frame f = twoColours(1, 2, 3, 4, 5, 6);
    EXPECT_TRUE(w.write(f));
    EXPECT_TRUE(w.write(f));
    Nv12Frame other;
    // Sized for an 8x2 frame: 8 * 2 luma bytes and one chroma row of 8.
    const std::uint8_t y[16] = {0}, uv[8] = {0};
    other.assign(y, 8, uv, 8, 8, 2);
    EXPECT_FALSE(w.write(other));  // another size: refused
    // The refused frame is not counted, and the comparison of the file's contents below shows that
    // none of it was written either.
    EXPECT_EQ(w.frames(), 2);
    // The file is read back next, so the writer has to be closed first; otherwise bytes still in
    // its buffer could be missing.
    w.close();

    std::ifstream in(dir.file("v.y4m"), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string header = "YUV4MPEG2 W4 H2 F25:1 Ip A1:1 C420mpeg2 XYSCSS=420MPEG2 XCOLORRANGE=LIMITED\n";
    ASSERT_EQ(data.substr(0, header.size()), header);
    // The luma rows 1 1 4 4 come twice, then all of U, then all of V: the interleaved chroma 2 3 5
    // 6 becomes 2 5 and 3 6.
    const std::string frame = std::string("FRAME\n") + std::string("\x01\x01\x04\x04\x01\x01\x04\x04", 8) +
                              std::string("\x02\x05", 2) + std::string("\x03\x06", 2);
    // The rest of the file is compared to its very end, so each frame needs its own FRAME line and
    // nothing may follow the second one.
    EXPECT_EQ(data.substr(header.size()), frame + frame);
}

// The picture a user sees is the sensor's picture with the orientation
// applied; a region picked on it maps back onto the sensor.
TEST(ToolRegions, PictureRegionsMapOntoTheSensor) {
    // Neither region is centred, so a mapping that forgets an axis gives a visibly different
    // result. The values of a are exact in binary and those of b are not, hence the small
    // tolerance in the comparisons.
    const Region a{0.125, 0.25, 0.5, 0.25}, b{0.2, 0.1, 0.3, 0.4};
    struct Case {
        int orientation;  // the lirra_open_options code
        Region picture, sensor;
    };
    // A mirrored axis turns x into 1 - x - w, because the far edge of the region becomes its near
    // edge. For a under rotate-180, x is 1 - 0.125 - 0.5 = 0.375 and y is 1 - 0.25 - 0.25 = 0.5.
    // Mirror changes x alone and flip changes y alone; width and height stay as they are.
    const Case cases[] = {
        {parseOrientation("normal"), a, {0.125, 0.25, 0.5, 0.25}},
        {parseOrientation("rotate-180"), a, {0.375, 0.5, 0.5, 0.25}},
        {parseOrientation("mirror"), a, {0.375, 0.25, 0.5, 0.25}},
        {parseOrientation("flip"), a, {0.125, 0.5, 0.5, 0.25}},
        {0, b, {0.2, 0.1, 0.3, 0.4}},
        {1, b, {0.5, 0.5, 0.3, 0.4}},
        {2, b, {0.5, 0.1, 0.3, 0.4}},
        {3, b, {0.2, 0.5, 0.3, 0.4}},
        // Codes the library treats as "as delivered" leave the region alone.
        {-1, a, a},
        {4, a, a},
        {90, a, a},
        {7, b, b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        const Region s = pictureToSensorRegion(c.orientation, c.picture);
        EXPECT_NEAR(s.x, c.sensor.x, 1e-12);
        EXPECT_NEAR(s.y, c.sensor.y, 1e-12);
        EXPECT_NEAR(s.w, c.sensor.w, 1e-12);
        EXPECT_NEAR(s.h, c.sensor.h, 1e-12);
        // Every orientation is its own inverse.
        const Region back = pictureToSensorRegion(c.orientation, s);
        EXPECT_NEAR(back.x, c.picture.x, 1e-12);
        EXPECT_NEAR(back.y, c.picture.y, 1e-12);
    }
}

TEST(ToolOptions, RegionValuesAreFractionsOfThePicture) {
    // Values just outside 0..1, both infinities, and 1e400, which is too large for a double and
    // must be refused as well, whether the conversion reports an error or returns infinity.
    for (const char* bad :
         {"-0.1,0,0.5,0.5", "0,1.5,0.5,0.5", "0,0,2,0.5", "0,0,0.5,inf", "0,0,0.5,-inf", "0,0,1e400,1"})
        EXPECT_THROW(parseRegion(bad), std::invalid_argument) << bad;
    // Both limits belong to the range: 0 and 1 together describe the whole picture.
    const Region whole = parseRegion("0,0,1,1");
    EXPECT_EQ(whole.w, 1.0);
}

TEST(ToolOptions, SizesMapToIspScales) {
    struct Case {
        const char* size;
        int numerator, denominator;
    };
    // The scale is the picture's width over the sensor's 3840 in lowest terms: 2560 / 3840 is 2/3
    // and 480 / 3840 is 1/8. An equal fraction such as 2/4 for 1920x1080 would fail, since both
    // parts are compared.
    for (const Case& c : {Case{"3840x2160", 1, 1}, Case{"1920x1080", 1, 2}, Case{"1280x720", 1, 3},
                          Case{"2560x1440", 2, 3}, Case{"960x540", 1, 4}, Case{"480x270", 1, 8}}) {
        const IspScale s = ispScaleForSize(parseSize(c.size));
        EXPECT_EQ(s.numerator, c.numerator) << c.size;
        EXPECT_EQ(s.denominator, c.denominator) << c.size;
    }
    // Every offered size is exact, within the ISP's limits, and unique.
    std::set<int> widths;
    for (const auto& o : offeredSizes()) {
        EXPECT_GE(o.scale.numerator, 1);
        EXPECT_LE(o.scale.numerator, 16);
        EXPECT_LE(o.scale.denominator, 32);
        EXPECT_LE(o.scale.numerator, o.scale.denominator);
        // Multiplied crosswise because an integer division would hide a remainder. For 2/3 both
        // sides are 7680: 3840 * 2 and 2560 * 3.
        EXPECT_EQ(kSensorWidth * o.scale.numerator, o.size.width * o.scale.denominator);
        EXPECT_EQ(kSensorHeight * o.scale.numerator, o.size.height * o.scale.denominator);
        // NV12 halves the chroma in both directions, so an odd width or height could not be stored
        // evenly.
        EXPECT_EQ(o.size.width % 2, 0);
        EXPECT_EQ(o.size.height % 2, 0);
        // insert() reports false for a width already seen. The width is enough to tell sizes
        // apart, as the checks above tie the height to the same scale.
        EXPECT_TRUE(widths.insert(o.size.width).second) << o.size.width;
    }
    // The recording default is one of them.
    EXPECT_NO_THROW(ispScaleForSize(kRecordDefaultSize));
    // These fail as text, in parseSize. A size such as 1000x700 reads correctly and is refused
    // only by ispScaleForSize, which the next block tests.
    for (const char* bad : {"", "1280", "1280x", "x720", "-1280x720", "1280x720x3", "axb"})
        EXPECT_THROW(parseSize(bad), std::invalid_argument) << bad;
    // Written out as try and catch because the message matters too: it must repeat the refused
    // size and name at least one size that would work. ADD_FAILURE is reached only if nothing was
    // thrown.
    try {
        ispScaleForSize(parseSize("1000x700"));
        ADD_FAILURE() << "1000x700 accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("1000x700"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("1280x720"), std::string::npos) << e.what();
    }
}

// The extension comes back in lower case with its dot, so Shot.PNG counts as a .png file. Only the
// last part of the path is searched: the dot in dir.v2 must not turn "v2/shot" into an extension.
TEST(ToolOptions, FileExtensions) {
    EXPECT_EQ(fileExtension("a.png"), ".png");
    EXPECT_EQ(fileExtension("dir.v2/Shot.PNG"), ".png");
    EXPECT_EQ(fileExtension("dir.v2/shot"), "");
    EXPECT_EQ(fileExtension("clip.y4m"), ".y4m");
}

// The udev hint names permissions as the cause: only when the listing left
// cameras out and at least one camera device refused this user's open.
TEST(ToolUsbNotice, TheUdevHintOnlyWhenPermissionsAreTheCause) {
    using lirra::tool::UsbCameraCount;
    struct Row {
        int listed;
        UsbCameraCount count;
        bool hint;
    };
    // The count holds the cameras on the bus first and the refused ones second. In the second row
    // 1 listed is fewer than 2 on the bus and 1 was refused, so the hint applies; with 2 listed
    // nothing was left out, and the same refusal gives no hint. A count of -1 for an unreadable
    // bus must not pass for a real number of cameras.
    const Row rows[] = {
        {0, {1, 1}, true},    // one camera, refused, not listed
        {1, {2, 1}, true},    // one listed, another refused
        {0, {1, 0}, false},   // left out, but this user may open it (busy, unreadable, skipped state)
        {2, {2, 0}, false},   // everything listed
        {2, {2, 1}, false},   // a refused device that the listing shows anyway
        {0, {-1, 0}, false},  // the bus could not be read
        {0, {0, 0}, false},   // nothing on the bus
    };
    for (const Row& r : rows) {
        // The rows have no names, so the trace spells out the three numbers to show which one
        // failed.
        SCOPED_TRACE(testing::Message() << r.listed << " listed, " << r.count.onBus << " on the bus, "
                                        << r.count.refused << " refused");
        EXPECT_EQ(lirra::tool::permissionHintApplies(r.listed, r.count), r.hint);
    }
}

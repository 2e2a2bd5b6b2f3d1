// Frames as files: NV12 to RGB (BT.601), PNG via libpng, and Y4M video.
// No library calls; every writer throws std::runtime_error naming the file
// and the reason.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lirra::tool {

// One NV12 frame, tightly packed: width*height luma bytes followed by
// height/2 rows of width bytes of interleaved Cb,Cr. Width and height even.
struct Nv12Frame {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> data;

    bool empty() const { return width <= 0 || height <= 0; }
    // Copies a frame given as planes with strides (the library's layout).
    void assign(const std::uint8_t* y, int yStride, const std::uint8_t* uv, int uvStride, int w, int h);
};

// BT.601 with limited ("video") range, as the camera's ISP delivers NV12:
// Y 16..235, Cb/Cr 16..240 centred on 128. Out: width*height*3 bytes RGB.
std::vector<std::uint8_t> nv12ToRgb(const Nv12Frame& frame);

// Writes 8-bit RGB rows as a PNG file.
void writePng(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb);

// Y4M (YUV4MPEG2) writer: 4:2:0 planar frames converted from NV12, with the
// chroma siting of MPEG-2 (co-sited left, between rows), which is how NV12
// from the ISP is sampled.
class Y4mWriter {
public:
    Y4mWriter() = default;
    ~Y4mWriter();
    Y4mWriter(const Y4mWriter&) = delete;
    Y4mWriter& operator=(const Y4mWriter&) = delete;

    // Creates the file and writes the stream header.
    void open(const std::string& path, int width, int height, int fps);
    bool isOpen() const { return file_ != nullptr; }
    // Appends one frame; frames of another size than the header's are
    // refused (false), nothing is written for them.
    bool write(const Nv12Frame& frame);
    // Flushes and closes; throws when the data could not be written.
    void close();
    long long frames() const { return frames_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    std::FILE* file_ = nullptr;
    std::string path_;
    int width_ = 0;
    int height_ = 0;
    long long frames_ = 0;
    std::vector<std::uint8_t> planar_;
};

}  // namespace lirra::tool

// Messages: wire forms and their wrappers. Every polymorphic class has its
// destructor in this library (its key function: here, or in
// CameraControl.cpp), so vtables and typeinfo live only in it and dynamic
// casts work across the library boundary.
#include <cmath>

#include "depthai/pipeline/datatype/ADatatype.hpp"
#include "depthai/pipeline/datatype/Buffer.hpp"
#include "depthai/pipeline/datatype/CameraControl.hpp"
#include "depthai/pipeline/datatype/ImgFrame.hpp"

namespace dai {

namespace {

using TimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::steady_clock::duration>;

// Adds both parts in nanoseconds, then converts to the steady clock's own unit; a clock with a
// coarser unit drops the remainder. Seconds 2 and nanoseconds 500000000 give the point 2.5 s after
// the clock's epoch.
TimePoint toTimePoint(const Timestamp& ts) {
    return TimePoint(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(ts.sec) + std::chrono::nanoseconds(ts.nsec)));
}

// The inverse of toTimePoint: 2500000000 ns since the epoch split into sec 2 and nsec 500000000.
// For times from the epoch onwards nsec stays below one second.
Timestamp fromTimePoint(TimePoint tp) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    Timestamp ts;
    ts.sec = ns / 1000000000;
    ts.nsec = ns % 1000000000;
    return ts;
}

}  // namespace

RawBuffer::~RawBuffer() = default;
// Names the dynamic type of a raw message, so code that holds it through a RawBuffer pointer can
// tell what it is without a cast. RawImgFrame and RawCameraControl answer with their own values
// below.
DatatypeEnum RawBuffer::getType() const {
    return DatatypeEnum::Buffer;
}

RawImgFrame::~RawImgFrame() = default;
DatatypeEnum RawImgFrame::getType() const {
    return DatatypeEnum::ImgFrame;
}

RawCameraControl::~RawCameraControl() = default;
DatatypeEnum RawCameraControl::getType() const {
    return DatatypeEnum::CameraControl;
}

ADatatype::~ADatatype() = default;

// ---------------------------------------------------------------------------
// Buffer

Buffer::Buffer() : ADatatype(std::make_shared<RawBuffer>()) {}
// The wrapper shares the raw message with whoever else holds the pointer. The accessors below
// dereference it without a check, so it must not be null.
Buffer::Buffer(std::shared_ptr<RawBuffer> ptr) : ADatatype(std::move(ptr)) {}
Buffer::~Buffer() = default;

// Hands out the message itself, not a copy: a later setData() or setTimestamp() on this wrapper
// also shows in what the receiver holds.
std::shared_ptr<RawBuffer> Buffer::serialize() const {
    return raw;
}

// The method is const, but the reference allows writing into the shared message. It stays usable
// while the message lives; setData() replaces the contents behind it.
std::vector<std::uint8_t>& Buffer::getData() const {
    return raw->data;
}

void Buffer::setData(const std::vector<std::uint8_t>& data) {
    raw->data = data;
}

// Takes over the caller's storage instead of copying the bytes, which matters for whole images.
// The caller's vector must be given a new value before its contents are used again.
void Buffer::setData(std::vector<std::uint8_t>&& data) {
    raw->data = std::move(data);
}

TimePoint Buffer::getTimestamp() const {
    return toTimePoint(raw->ts);
}

TimePoint Buffer::getTimestampDevice() const {
    return toTimePoint(raw->tsDevice);
}

int64_t Buffer::getSequenceNum() const {
    return raw->sequenceNum;
}

// Returns the object itself so that setters can be chained.
Buffer& Buffer::setTimestamp(TimePoint timestamp) {
    raw->ts = fromTimePoint(timestamp);
    return *this;
}

Buffer& Buffer::setTimestampDevice(TimePoint timestamp) {
    raw->tsDevice = fromTimePoint(timestamp);
    return *this;
}

Buffer& Buffer::setSequenceNum(int64_t sequenceNum) {
    raw->sequenceNum = sequenceNum;
    return *this;
}

// ---------------------------------------------------------------------------
// ImgFrame

ImgFrame::ImgFrame() : ImgFrame(std::make_shared<RawImgFrame>()) {}
// The pointer is copied into the base, not moved, because it is dereferenced right after for img.
// Both then refer to the same raw frame: raw gives the general view and img the image fields. A
// null pointer is not allowed.
ImgFrame::ImgFrame(std::shared_ptr<RawImgFrame> ptr) : Buffer(ptr), img(*ptr) {}
ImgFrame::~ImgFrame() = default;

std::shared_ptr<RawBuffer> ImgFrame::serialize() const {
    return raw;
}

// The stored timestamp counts as the end of the exposure, and the other points are found by going
// back from it. With a timestamp of 100 ms and an exposure of 20 ms, START gives 80 ms, MIDDLE 90
// ms and END 100 ms. An offset outside the enumeration is treated as END.
TimePoint ImgFrame::getTimestamp(CameraExposureOffset offset) const {
    const auto exposure = std::chrono::duration_cast<std::chrono::steady_clock::duration>(getExposureTime());
    switch(offset) {
        case CameraExposureOffset::START: return getTimestamp() - exposure;
        case CameraExposureOffset::MIDDLE: return getTimestamp() - exposure / 2;
        case CameraExposureOffset::END: break;
    }
    return getTimestamp();
}

// The same calculation as in getTimestamp(offset), starting from the device timestamp.
TimePoint ImgFrame::getTimestampDevice(CameraExposureOffset offset) const {
    const auto exposure = std::chrono::duration_cast<std::chrono::steady_clock::duration>(getExposureTime());
    switch(offset) {
        case CameraExposureOffset::START: return getTimestampDevice() - exposure;
        case CameraExposureOffset::MIDDLE: return getTimestampDevice() - exposure / 2;
        case CameraExposureOffset::END: break;
    }
    return getTimestampDevice();
}

unsigned int ImgFrame::getInstanceNum() const {
    return img.instanceNum;
}
unsigned int ImgFrame::getCategory() const {
    return img.category;
}
unsigned int ImgFrame::getWidth() const {
    return img.fb.width;
}
unsigned int ImgFrame::getHeight() const {
    return img.fb.height;
}
// The pixel format of the frame, not the message type that RawImgFrame::getType() returns.
ImgFrame::Type ImgFrame::getType() const {
    return img.fb.type;
}
// Wraps the stored microsecond count in a duration, so the timestamp calculations above can
// convert it to the clock's unit without a factor of their own.
std::chrono::microseconds ImgFrame::getExposureTime() const {
    return std::chrono::microseconds(img.cam.exposureTimeUs);
}
int ImgFrame::getSensitivity() const {
    return img.cam.sensitivityIso;
}
int ImgFrame::getLensPosition() const {
    return img.cam.lensPosition;
}
float ImgFrame::getLensPositionRaw() const {
    return img.cam.lensPositionRaw;
}
int ImgFrame::getColorTemperature() const {
    return img.cam.wbColorTemp;
}

}  // namespace dai

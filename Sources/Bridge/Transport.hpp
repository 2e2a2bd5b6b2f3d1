// How the camera's frames cross the USB link: raw NV12 as the camera makes
// them, or, when the link cannot carry that at the asked rate, MJPEG encoded
// on the camera and decoded on the host into NV12 of the same size, so that
// the host's frame callback sees what it sees on a fast link.
//
// The choice is made in lirra_open once the connection is up (the device's
// speed read) and before the pipeline starts; the environment variable
// LIRRA_TRANSPORT, read once when the library is loaded, can keep raw NV12
// at whatever rate the link gives. Pure functions apart from the setting.
#pragma once

#include "LirraBridge.h"

#include <cstdint>
#include <string>

namespace dai {
class Device;
}

namespace lirra {

struct BuiltPipeline;

enum class Transport { RawNv12, Mjpeg };

// LIRRA_TRANSPORT: "raw" keeps raw NV12; unset, empty, "auto" or anything
// else chooses by the link.
enum class TransportSetting { Auto, Raw };
TransportSetting transportSetting();
TransportSetting parseTransportSetting(const char* text);
// Replaces the load-time value (tests and the benchmark).
void setTransportSettingForTesting(TransportSetting setting);

// Bulk bytes per second a link of the raw dai::UsbSpeed value carries in
// practice for the choice: at high speed 35 MB/s (480 Mbit/s gives 30 to
// 42 MB/s of bulk data through common host controllers), below it 1 MB/s; 0 for
// SuperSpeed and faster, which always carry the raw NV12 stream (4K NV12
// at 30 fps takes 373 MB/s, of which SuperSpeed carries about 28.5 fps), and
// for an unknown speed, which is no USB 2 link.
double linkBudgetBytesPerSecond(std::int32_t usbSpeed);

// NV12 bytes per second of width x height at fps.
double nv12BytesPerSecond(std::int32_t width, std::int32_t height, double fps);

inline constexpr const char* kMjpegTransportText = "transport: MJPEG";

struct TransportChoice {
    Transport transport = Transport::RawNv12;
    // The boot-log line that says why, when the link cannot carry the NV12
    // (whichever transport then runs); empty when it can.
    std::string logLine;
};

// The choice for a stream of width x height at fps over a link of
// `usbSpeed` (raw dai::UsbSpeed value). The MJPEG line contains
// kMjpegTransportText, by which a host reading the boot log (the lirra
// tool) tells the transport.
TransportChoice chooseTransport(std::int32_t usbSpeed, std::int32_t width, std::int32_t height, double fps,
                                TransportSetting setting);

// On a connected device whose pipeline has not started: reads its speed,
// chooses the transport for the pipeline's video size and rate, logs why
// when the link cannot carry the NV12, and starts `raw` or, for MJPEG, the
// same graph with the encoder (buildMjpegPipeline, which logs its graph
// line). Throws as depthai-core's pipeline start does, or
// std::runtime_error "Couldn't start the pipeline" when it reports failure.
Transport startPipelineOverLink(dai::Device& device, const BuiltPipeline& raw, const lirra_open_options& options);

}  // namespace lirra

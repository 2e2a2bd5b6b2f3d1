// Control interface of the simulated camera bus, for tests (and tools) that
// run in the same process as the code under test.
//
// The bus is described by a scenario (JSON). At the first call that touches
// the bus, the scenario is read from the file named by LIRRA_SIM_SCENARIO, or,
// without that variable, the built-in one is used: one first-generation camera
// in camera mode, MX id "1844301011B546F500", name "1.1", sensor "IMX378",
// USB SuperSpeed, about 1 s per re-enumeration and 2 s of firmware upload. A
// bad scenario file makes every call that touches the bus throw
// std::runtime_error naming the file and the problem, until reset() or
// loadScenario().
//
// Scenario schema:
//   { "timeScale": 1.0,                // multiplies re-enumeration, boot,
//                                      // upload and enumeration delays, the
//                                      // waits inside the boot calls and the
//                                      // crash-dump wait, the search for
//                                      // the rebooted camera and the thread
//                                      // joins of close(); not frame rate
//                                      // or latency
//     "embeddedFirmwareMissing": false, // a build without bundled firmware:
//                                      // getEmbeddedDeviceBinary returns the
//                                      // preboot header only (unless
//                                      // DEPTHAI_DEVICE_BINARY is set) and a
//                                      // boot with it fails in the dai::Device
//                                      // constructor once the bootup timeout
//                                      // has passed
//     "pipelineSerializationFails": false, // Pipeline::serialize throws, so
//                                      // the dai::Device constructor fails too
//     "enumerationMs": 30,             // time one getAllConnectedDevices takes
//     "enumerationOrderVaries": false, // each enumeration starts the list at
//                                      // another camera (rotated by one)
//     "cameras": [ {
//        "mxid": "…" (required), "name": "1.1",
//        "state": "camera-mode" | "booted" | "bootloader" | "unbooted" | "flash-booted",
//        "sensor": "IMX378" ("" = no sensor names),
//        "usbSpeed": "high" | "super" | "super-plus",
//        "status": "success" | "insufficient-permissions" | "device-already-in-use"
//                  | "communication-fail" | "error"   // the XLink status; any
//                  // other than success makes the camera invalid: left out by
//                  // skipInvalidDevices, never booted or connected (it still
//                  // shows in the USB view)
//        "latencyMs": 35, "offBusMs": 1000, "bootMs": 1000, "uploadMs": 2000,
//                      (milliseconds; latency at most 60000, the delays at
//                      most 3600000; timeScale at most 1000)
//        "faults": { "jumpFails": "text" (bootBootloader throws it; the
//                                  jump still happens unless staysInCameraMode),
//                    "staysInCameraMode": true,
//                    "romBootFails": "text",
//                    "staysInBootloader": true (bootUsbRomBootloader blocks
//                                  until the bootloader connection is closed
//                                  from another thread),
//                    "returnsAs": "other MX id", "uploadFails": "text",
//                    "lostAfterFrames": n (the link fails and the camera
//                                  resets: off the bus for offBusMs, then back
//                                  in its starting state; close() then waits
//                                  for it as for a crash dump, up to 10.5 s or
//                                  DEPTHAI_CRASHDUMP_TIMEOUT seconds, 0 = no
//                                  wait),
//                    "stallsAfterFrames": n (after n frames the sensor
//                                  sends nothing more while the link stays
//                                  up: a read of the stream waits until the
//                                  connection closes),
//                    "sendFailsAfter": n (the writer's n+1th write fails;
//                                  sends after that throw),
//                    "closeFails": "text" | true } } ] }
//
// Settings read from the environment follow one rule: a variable holds a
// whole number >= 0 in depthai-core's unit for it (DEPTHAI_SEARCH_TIMEOUT and
// DEPTHAI_BOOTUP_TIMEOUT milliseconds, DEPTHAI_CRASHDUMP_TIMEOUT seconds);
// anything else leaves depthai-core's default. The value, like the default it
// replaces, is simulated time: timeScale multiplies it.
//
// Pipeline start (dai::Device constructors, startPipeline) refuses an ISP
// scale the camera's ISP cannot do: it only scales down, numerator 1..16 and
// denominator 1..32 per axis (0/0 = none). The constructor then closes the
// device and rethrows, as depthai-core's tryStartPipeline does.
//
// USB view: only while umockdev's preload library is active in the process
// (LD_PRELOAD with libumockdev-preload.so.0, see lirra::usbemu) does every
// camera on the bus also appear as an emulated USB device that the real
// libusb enumerates: vendor 03E7, serial number = MX id (none in ROM boot, as the ROM shows none), product id by state
// (2485 unbooted, F63B booted and camera mode, F63C bootloader, F63D
// flash-booted), camera mode with a video-class and an audio-class interface,
// the other states with one vendor-specific interface. Without the preload
// there is no USB view at all; the XLink view works either way.
//
// Threads: every function here is thread-safe. State changes (re-enumeration
// after a reboot request, boot, upload) are carried out by the bus's timer
// thread, so pollers observe "off-bus" in between.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dai {
class Pipeline;
class ADatatype;
}  // namespace dai

namespace lirra::sim {

// One command of a camera-control message: the CameraControl setter's name
// and its arguments as integers (enums by value, bools as 0/1,
// setManualFocusRaw as the position times 1000, rounded; setMisc records its
// integer value only).
struct ControlCommand {
    std::string command;
    std::vector<long long> args;

    bool operator==(const ControlCommand& o) const { return command == o.command && args == o.args; }
    bool operator!=(const ControlCommand& o) const { return !(*this == o); }
};
// The commands of one message, in the order the setters were called.
using ControlMessage = std::vector<ControlCommand>;

std::ostream& operator<<(std::ostream& out, const ControlCommand& c);

struct LiveCounts {
    int deviceConnections = 0;   // open dai::Device and dai::DeviceBootloader connections
    int queues = 0;              // DataOutputQueue and DataInputQueue objects alive
    int threads = 0;             // simulator threads serving devices (one streaming
                                 // thread per running pipeline, one reader per
                                 // output stream and one writer per input
                                 // stream until they end); the bus's timer
                                 // thread is housekeeping and not counted
    int pendingTransitions = 0;  // scheduled state changes not yet carried out
};

// Replaces the whole bus with the scenario in jsonText. Throws
// std::invalid_argument with a clear message on bad input (the bus is then
// unchanged). Open devices of the previous bus stay usable until closed.
void loadScenario(const std::string& jsonText);
// As loadScenario, reading the file; the message names the file.
void loadScenarioFile(const std::string& path);
// Forgets the bus; the next use reads LIRRA_SIM_SCENARIO or the built-in
// scenario again.
void reset();

// Adds a camera (one scenario camera object) at the end of the bus. Throws
// std::invalid_argument on bad input or a duplicate MX id.
void plug(const std::string& cameraJson);
// Removes the camera from the bus (at once, as if pulled out). Unknown ids
// are ignored.
void unplug(const std::string& mxid);
// Replaces the camera's faults object. Throws std::invalid_argument on bad
// input or an unknown camera.
void setFaults(const std::string& mxid, const std::string& faultsJson);

// From now on the camera is listed in the raw XLink state `state` whatever
// it does (a value no camera reports, such as 0, 5 or 7, for the rows of
// an unknown state); nullopt lists it in its own state again. Throws
// std::invalid_argument for an unknown camera.
void listInXLinkState(const std::string& mxid, std::optional<int> state);

// The next 'count' enumerations (getAllConnectedDevices and everything built
// on it) throw std::runtime_error(what); count -1: until cleared with
// failEnumerations(0, "").
void failEnumerations(int count, std::string what);
// Enumerations attempted since the bus was loaded.
int enumerationCount();
// Device closes since the bus was loaded that waited for a crash dump (the
// link had failed and DEPTHAI_CRASHDUMP_TIMEOUT was not 0).
int crashDumpWaits();
// Since the bus was loaded: the time depthai-core's own searches (for the
// device to boot, the bootloader after the jump, the device after its boot)
// spent after the camera they found was listed in the state they sought,
// that is what their enumeration rounds added to the camera's own delays.
std::chrono::nanoseconds searchSlack();
// While held, a DeviceBootloader::close() closes the connection and then
// does not return until released: shows who waits for a bootloader's close.
// Loading a scenario does not release it.
void holdBootloaderCloses(bool hold);
// While held, a dai::Device::close() resets the link (the camera reboots),
// looks for the camera and waits out its joins as usual, and then does not
// return until released: shows who waits for a device's close. Loading a
// scenario does not release it.
void holdDeviceCloses(bool hold);
// Link resets that device closes sent to the camera since it was loaded or
// plugged in (a close after a failed link sends none that reaches it). A
// camera is found by its scenario MX id or by its current one; unknown
// cameras give 0.
int deviceResets(const std::string& mxid);

// Every camera-control message the camera received, oldest first. Unknown
// cameras give an empty list. A camera is found by its scenario MX id or by
// its current one. Messages sent before the call are included: it first
// waits (at most 2 s) until the input queues' writers have handed over
// everything they accepted.
std::vector<ControlMessage> controlJournal(const std::string& mxid);
void clearJournal(const std::string& mxid);

LiveCounts liveCounts();

// "camera-mode", "booted", "bootloader", "unbooted", "flash-booted" or
// "off-bus"; nullopt for a camera not on the bus.
std::optional<std::string> cameraState(const std::string& mxid);
// Waits (condition variable) until cameraState(mxid) == state or the timeout
// passes; returns whether the state was reached.
bool waitForState(const std::string& mxid, const std::string& state, std::chrono::milliseconds timeout);
// Frames the camera has produced since it was loaded or plugged in.
long long framesProduced(const std::string& mxid);
// Frames of the camera's current (or last) session that its USB link could
// not carry at its practical bulk rate, dropped by the camera's output.
long long framesDroppedOnLink(const std::string& mxid);

// What a pipeline asks of the camera, read back from its graph: the first
// colour camera's settings and the host streams linked to it.
struct PipelineSettings {
    bool hasCamera = false;
    int boardSocket = -1;  // dai::CameraBoardSocket value
    int resolution = 0;    // dai::ColorCameraProperties::SensorResolution value
    bool interleaved = true;
    float fps = 0.0f;
    int ispNumerator = 0;  // 0 and 0 when no ISP scale is set
    int ispDenominator = 0;
    int orientation = -1;  // dai::CameraImageOrientation value
    int outputWidth = 0;   // frame size after ISP scaling
    int outputHeight = 0;
    std::string videoStream;  // the output stream fed by the camera's video output (or its encoder's)
    int mjpegQuality = -1;    // the video encoded as MJPEG at this quality; -1: raw NV12
    bool videoInputBlocking = true;
    int videoInputQueueSize = 0;
    std::string controlStream;  // the input stream feeding the camera's controls
};
PipelineSettings describePipeline(const dai::Pipeline& pipeline);
// The settings of the last pipeline a device started on the camera (found
// as controlJournal finds it); nullopt before any, or for an unknown camera.
std::optional<PipelineSettings> startedPipeline(const std::string& mxid);

// Called on the output stream's reader thread just before a message is put
// into the host queue, with the stream name and the message, for benchmarks that
// time how fast the host takes messages out. One observer for the whole
// process; an empty function removes it. It must return promptly and must
// not call into the bus.
using OutputObserver = std::function<void(const std::string& stream, const std::shared_ptr<dai::ADatatype>& message)>;
void observeOutputs(OutputObserver observer);
// Likewise for messages the host sends: called on the sending thread just
// before the device receives a message, with the stream name.
using InputObserver = std::function<void(const std::string& stream)>;
void observeInputs(InputObserver observer);

}  // namespace lirra::sim

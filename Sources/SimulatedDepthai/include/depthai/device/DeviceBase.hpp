#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "depthai-shared/common/CameraBoardSocket.hpp"
#include "depthai-shared/common/UsbSpeed.hpp"
#include "depthai-shared/device/BoardConfig.hpp"
#include "depthai-shared/log/LogLevel.hpp"
#include "depthai/common/UsbSpeed.hpp"
#include "depthai/openvino/OpenVINO.hpp"
#include "depthai/utility/Path.hpp"
#include "depthai/xlink/XLinkConnection.hpp"
#include "tl/optional.hpp"

namespace dai {

class Pipeline;

// A connection to one device running the device firmware. Constructing it
// finds the device, boots it when needed (UNBOOTED: USB boot; BOOTLOADER or
// FLASH_BOOTED: through the bootloader; BOOTED: connect only) and connects.
// Member functions may be called from any thread. close() (or destruction)
// closes the connection, then the queues; the device then reboots into the
// state it had before it was booted.
class DeviceBase {
 public:
    static constexpr std::chrono::seconds DEFAULT_SEARCH_TIME{3};
    static constexpr UsbSpeed DEFAULT_USB_SPEED{UsbSpeed::SUPER};
    static constexpr std::chrono::milliseconds DEFAULT_TIMESYNC_PERIOD{5000};
    static constexpr std::chrono::milliseconds DEFAULT_CRASHDUMP_TIMEOUT{9000};

    struct Config {
        OpenVINO::Version version = OpenVINO::VERSION_UNIVERSAL;
        BoardConfig board;
        bool nonExclusiveMode = false;
        tl::optional<LogLevel> outputLogLevel;
        tl::optional<LogLevel> logLevel;
    };

    // DEFAULT_SEARCH_TIME, or env DEPTHAI_SEARCH_TIMEOUT (ms).
    static std::chrono::milliseconds getDefaultSearchTime();
    static std::tuple<bool, DeviceInfo> getAnyAvailableDevice(std::chrono::milliseconds timeout);
    static std::tuple<bool, DeviceInfo> getAnyAvailableDevice();
    static std::tuple<bool, DeviceInfo> getFirstAvailableDevice(bool skipInvalidDevice = true);
    static std::tuple<bool, DeviceInfo> getDeviceByMxId(std::string mxId);
    // XLinkConnection::getAllConnectedDevices() filtered to state != X_LINK_BOOTED.
    static std::vector<DeviceInfo> getAllAvailableDevices();
    static std::vector<DeviceInfo> getAllConnectedDevices();
    // Preboot header (board configuration) followed by the firmware.
    // usb2Mode false caps the firmware at DEFAULT_USB_SPEED (SUPER).
    static std::vector<std::uint8_t> getEmbeddedDeviceBinary(bool usb2Mode, OpenVINO::Version version = OpenVINO::VERSION_UNIVERSAL);
    static std::vector<std::uint8_t> getEmbeddedDeviceBinary(Config config);

    // Any available device, searched for DEFAULT_SEARCH_TIME.
    DeviceBase();
    explicit DeviceBase(OpenVINO::Version version);
    DeviceBase(OpenVINO::Version version, UsbSpeed maxUsbSpeed);
    DeviceBase(OpenVINO::Version version, const dai::Path& pathToCmd);
    DeviceBase(OpenVINO::Version version, const DeviceInfo& devInfo);
    DeviceBase(OpenVINO::Version version, const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed);
    DeviceBase(OpenVINO::Version version, const DeviceInfo& devInfo, const dai::Path& pathToCmd);
    explicit DeviceBase(Config config);
    DeviceBase(Config config, UsbSpeed maxUsbSpeed);
    DeviceBase(Config config, const dai::Path& pathToCmd);
    DeviceBase(Config config, const DeviceInfo& devInfo);
    DeviceBase(Config config, const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed);
    DeviceBase(Config config, const DeviceInfo& devInfo, const dai::Path& pathToCmd);
    explicit DeviceBase(const DeviceInfo& devInfo);
    DeviceBase(const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed);
    explicit DeviceBase(std::string nameOrDeviceId);
    DeviceBase(std::string nameOrDeviceId, UsbSpeed maxUsbSpeed);

    DeviceBase(const DeviceBase&) = delete;
    DeviceBase& operator=(const DeviceBase&) = delete;
    virtual ~DeviceBase();

    bool isPipelineRunning();
    // Starts the pipeline; a device runs at most one. Returns true on success.
    bool startPipeline(const Pipeline& pipeline);

    std::string getMxId();
    DeviceInfo getDeviceInfo() const;
    UsbSpeed getUsbSpeed();
    std::vector<CameraBoardSocket> getConnectedCameras();
    std::unordered_map<CameraBoardSocket, std::string> getCameraSensorNames();

    // Idempotent.
    void close();
    bool isClosed() const;

    // The simulated device connection behind this object.
    struct Impl;

 protected:
    virtual bool startPipelineImpl(const Pipeline& pipeline);
    virtual void closeImpl();
    Impl& simImpl() const { return *pimpl; }

 private:
    void init(const Config& config, const tl::optional<DeviceInfo>& devInfo, UsbSpeed maxUsbSpeed);
    std::shared_ptr<Impl> pimpl;
};

}  // namespace dai

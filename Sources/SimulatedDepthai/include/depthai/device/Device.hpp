#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "depthai/device/DataQueue.hpp"
#include "depthai/device/DeviceBase.hpp"
#include "depthai/pipeline/Pipeline.hpp"

namespace dai {

// DeviceBase plus the host-side queues of the running pipeline: one output
// queue per XLinkOut node and one input queue per XLinkIn node, named by
// their stream names, created when the pipeline starts.
class Device : public DeviceBase {
 public:
    using DeviceBase::DeviceBase;

    // Any available device (state other than X_LINK_BOOTED), searched for
    // DEFAULT_SEARCH_TIME; throws std::runtime_error("No available devices")
    // (or "No available devices (N connected, but in use)").
    explicit Device(const Pipeline& pipeline);
    template <typename T, std::enable_if_t<std::is_same<T, bool>::value, bool> = true>
    [[deprecated("Use constructor taking 'UsbSpeed' instead")]] Device(const Pipeline& pipeline, T usb2Mode)
        : Device(pipeline, usb2Mode ? UsbSpeed::HIGH : DeviceBase::DEFAULT_USB_SPEED) {}
    Device(const Pipeline& pipeline, UsbSpeed maxUsbSpeed);
    // A firmware path, not a device id.
    Device(const Pipeline& pipeline, const dai::Path& pathToCmd);
    Device(const Pipeline& pipeline, const DeviceInfo& devInfo);
    template <typename T, std::enable_if_t<std::is_same<T, bool>::value, bool> = true>
    [[deprecated("Use constructor taking 'UsbSpeed' instead")]] Device(const Pipeline& pipeline, const DeviceInfo& devInfo, T usb2Mode)
        : Device(pipeline, devInfo, usb2Mode ? UsbSpeed::HIGH : DeviceBase::DEFAULT_USB_SPEED) {}
    Device(const Pipeline& pipeline, const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed);
    Device(const Pipeline& pipeline, const DeviceInfo& devInfo, const dai::Path& pathToCmd);
    Device();
    ~Device() override;

    // Throw std::runtime_error("Queue for stream name '<n>' doesn't exist").
    // The sized overloads also set the queue's maximum size and blocking.
    std::shared_ptr<DataOutputQueue> getOutputQueue(const std::string& name);
    std::shared_ptr<DataOutputQueue> getOutputQueue(const std::string& name, unsigned int maxSize, bool blocking = true);
    std::vector<std::string> getOutputQueueNames() const;
    std::shared_ptr<DataInputQueue> getInputQueue(const std::string& name);
    std::shared_ptr<DataInputQueue> getInputQueue(const std::string& name, unsigned int maxSize, bool blocking = true);
    std::vector<std::string> getInputQueueNames() const;

 private:
    // startPipeline; on failure closes the device and rethrows.
    void tryStartPipeline(const Pipeline& pipeline);
    bool startPipelineImpl(const Pipeline& pipeline) override;
    void closeImpl() override;

    mutable std::mutex queueMapsMutex;
    std::unordered_map<std::string, std::shared_ptr<DataOutputQueue>> outputQueueMap;
    std::unordered_map<std::string, std::shared_ptr<DataInputQueue>> inputQueueMap;
};

}  // namespace dai

// The usbdevfs ioctl handler of the emulated device nodes. It runs on the
// testbed's worker thread (umockdev serves every attached handler from its
// own GMainContext) and touches only the DeviceState of the file's device
// (under the state's own mutex), the URBs of the open file (under the
// file's mutex) and the read log (under the log's mutex). Lock order:
// DeviceState::mutex, then ClientUrbs::mutex, then ReadLog::mutex.
//
// A bus thread (EmulatedUsbBus::remove) fails the URBs still pending on a
// device that leaves with -ENODEV; the handler hands them out at the next
// reap. Firmware events (a jump, a reset, an accepted image) go to the
// device's owner through DeviceBehaviour::onEvent, called on the worker
// thread with no lock held; the owner acts on them from its own thread.
#pragma once

#include "CameraFirmware.hpp"
#include "TestbedWorker.hpp"

#include <umockdev.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lirra::usbemu::detail {

// Serial reads of every device, in the order the worker thread served them.
struct ReadLog {
    std::mutex mutex;
    std::map<int, int> counts;
    std::vector<int> order;
};

// What a device does beyond answering descriptors: its firmware on the bulk
// endpoints, and whether it obeys the jump request (control transfer 0xF5).
struct DeviceBehaviour {
    std::unique_ptr<CameraFirmware> firmware;
    bool answersJump = false;  // complete the jump request (else stall it)
    bool obeysJump = false;    // leave for the bootloader after it
    std::function<void(FirmwareEvent)> onEvent;
    // Bytes the firmware has not handed to the host yet; read by the owner
    // (any thread) to let a camera answer before it leaves the bus.
    std::atomic<std::size_t> unsent{0};
    // Set by the bus when the device is added, before it appears: runs
    // `work` (which queues the firmware's own writes) under the device's
    // lock, then hands what is due to the host's pending IN transfers. False,
    // and `work` not run, once the device has left the bus. For the
    // firmware's own threads; never from the testbed's worker thread or
    // with the device's lock held.
    std::function<bool(const std::function<void()>& work)> deliver;
};

// The URBs of one open file: completed ones wait for the reap, bulk IN ones
// wait for data. Shared by the file (umockdev client) and its device.
struct ClientUrbs {
    std::mutex mutex;
    std::condition_variable changed;      // a URB completed
    std::deque<UMockdevIoctlData*> done;  // references held until reaped
    struct PendingIn {
        UMockdevIoctlData* urb;     // reference held
        UMockdevIoctlData* buffer;  // the URB's data area, kept by `urb`
    };
    std::deque<PendingIn> pendingIn;
    // Bulk OUT URBs a hung camera does not take: pending until the camera
    // leaves the bus (-ENODEV) or the host discards them (-ENOENT).
    std::deque<UMockdevIoctlData*> pendingOut;  // references held
    // The interfaces this file has claimed (bit n: interface n). Under the
    // device's mutex, as usbfs keeps the claim with the interface: another
    // file's claim of a claimed interface fails with EBUSY, and the claim
    // goes with the file (its process's death included).
    std::uint32_t claimed = 0;
    bool gone = false;                     // device removed: an empty reap fails with ENODEV
    struct DeviceState* device = nullptr;  // lives as long as the bus
    ~ClientUrbs();
};

// What the ioctl handler needs to answer for one device. Written in add()
// before the device appears and read on the worker thread, always under
// `mutex`: that is what makes the hand-over visible to ThreadSanitizer
// (GLib's own synchronisation between the threads is not instrumented).
struct DeviceState {
    std::mutex mutex;
    int id = 0;
    bool present = true;  // false once removed: ioctls fail with ENODEV
    std::optional<std::string> serial;
    std::vector<std::uint8_t> descriptors;  // device descriptor + configuration
    ReadLog* log = nullptr;
    std::shared_ptr<DeviceBehaviour> behaviour;  // null: descriptors only
    // Another process holds the device's interfaces (the simulated bus's
    // view of a camera booted elsewhere): every claim fails with EBUSY.
    bool claimedElsewhere = false;
    // The device's open files; each leaves the list when its file closes.
    std::vector<std::shared_ptr<ClientUrbs>> clients;
};

// Marks the device gone and fails every URB still pending on it with
// -ENODEV (any thread).
void failPendingUrbs(DeviceState& state);

// DeviceBehaviour::deliver for the device `state` (any thread but the
// worker's).
bool deliverFirmwareOutput(DeviceState& state, const std::function<void()>& work);

// One device node of the bus (/dev/bus/usb/001/DDD). Its handler stays
// attached from first use until the bus is destroyed: detaching resets
// connections that a concurrent open has made but the worker thread has not
// accepted yet, and umockdev's preload aborts the client on the next ioctl.
// A file opened on the node is bound to the device present at its first
// ioctl; like a usbfs file of an unplugged device it then gets ENODEV once
// that device is removed, even if the number is reused by then.
struct NodeSlot {
    std::mutex mutex;
    DeviceState* current = nullptr;  // guarded by mutex
    std::string devnode;
    UMockdevIoctlBase* handler = nullptr;
};

// The "handle-ioctl" signal handler; `userData` is the node's HandlerLink.
gboolean onIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer userData);

}  // namespace lirra::usbemu::detail

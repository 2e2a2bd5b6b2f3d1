// The usbdevfs ioctl handler of the emulated device nodes. It runs on the
// testbed's worker thread (umockdev serves every attached handler from its
// own GMainContext) and touches only the DeviceState of the file's device
// (under the state's own mutex) and the read log (under the log's mutex).
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <map>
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
};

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

// The "handle-ioctl" signal handler; `userData` is the node's NodeSlot.
gboolean onIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer userData);

}  // namespace lirra::usbemu::detail

// umockdev-backed USB bus. Devices are sysfs entries plus a device node whose
// usbdevfs ioctls are answered by a handler running on the testbed's worker
// thread, which umockdev serves from its own GMainContext and stops when the
// testbed is finalised.
//
// Threads: add/remove/clear/serialReads/serialReadOrder may be called from any
// thread; every testbed call is serialised by Impl::mutex. The ioctl handler
// runs on the worker thread and touches only its DeviceState (under the
// state's own mutex) and the read log (under the log's mutex).
#include "lirra/usbemu/EmulatedUsbBus.hpp"

#include <glob.h>
#include <libusb.h>
#include <linux/sockios.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

namespace lirra::usbemu {
namespace {

constexpr const char* kBusPath = "/devices/pci0000:00/0000:00:14.0/usb1";
constexpr int kBusNumber = 1;
constexpr int kFirstDevnum = 2;  // 1 is the root hub on a real bus
constexpr int kLastDevnum = 127;
constexpr std::uint8_t kSerialIndex = 3;
constexpr std::uint16_t kLangIdEnglishUs = 0x0409;
constexpr std::size_t kSetupSize = 8;
constexpr const char* kUrbQueueKey = "lirra-usbemu-urbs";

constexpr std::uint8_t kDescDevice = 0x01;
constexpr std::uint8_t kDescConfig = 0x02;
constexpr std::uint8_t kDescString = 0x03;
constexpr std::uint8_t kDescInterface = 0x04;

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

struct AttachedDevice {
    std::string port;
    std::string syspath;     // "/sys/devices/..."
    std::string majorMinor;  // "189:N"
    int devnum = 0;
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

void put16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The kernel's sysfs `descriptors` layout: device descriptor followed by the
// one configuration in full, every alternate setting as its own interface
// descriptor directly after the previous one.
std::vector<std::uint8_t> buildDescriptors(const UsbDeviceSpec& description)
{
    std::vector<std::uint8_t> d;
    d.push_back(18);
    d.push_back(kDescDevice);
    put16(d, 0x0200);            // bcdUSB
    d.push_back(0xEF);           // bDeviceClass: miscellaneous (IAD)
    d.push_back(0x02);
    d.push_back(0x01);
    d.push_back(64);             // bMaxPacketSize0
    put16(d, description.vendorId);
    put16(d, description.productId);
    put16(d, 0x0100);            // bcdDevice
    d.push_back(0);              // iManufacturer
    d.push_back(0);              // iProduct
    d.push_back(description.serialNumber ? kSerialIndex : 0);
    d.push_back(1);              // bNumConfigurations

    std::size_t altCount = 0;
    for (const auto& alts : description.interfaces)
        altCount += alts.size();
    const std::size_t total = 9 + 9 * altCount;
    d.push_back(9);
    d.push_back(kDescConfig);
    put16(d, static_cast<std::uint16_t>(total));
    d.push_back(static_cast<std::uint8_t>(description.interfaces.size()));
    d.push_back(1);              // bConfigurationValue
    d.push_back(0);              // iConfiguration
    d.push_back(0x80);           // bmAttributes: bus powered
    d.push_back(0xFA);           // bMaxPower: 500 mA
    for (std::size_t i = 0; i < description.interfaces.size(); ++i) {
        for (std::size_t alt = 0; alt < description.interfaces[i].size(); ++alt) {
            d.push_back(9);
            d.push_back(kDescInterface);
            d.push_back(static_cast<std::uint8_t>(i));
            d.push_back(static_cast<std::uint8_t>(alt));
            d.push_back(0);      // bNumEndpoints
            d.push_back(description.interfaces[i][alt]);
            d.push_back(0);      // bInterfaceSubClass
            d.push_back(0);      // bInterfaceProtocol
            d.push_back(0);      // iInterface
        }
    }
    return d;
}

std::string hex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

void validate(const UsbDeviceSpec& description)
{
    const std::string& port = description.port;
    bool ok = !port.empty() && port.front() != '.' && port.back() != '.';
    for (std::size_t i = 0; ok && i < port.size(); ++i) {
        const char c = port[i];
        if (c == '.')
            ok = port[i - 1] != '.';
        else
            ok = c >= '0' && c <= '9';
    }
    if (!ok)
        throw std::invalid_argument("usbemu: bad port path '" + port + "'");
    if (description.serialNumber && (description.serialNumber->empty() || description.serialNumber->size() > 126))
        throw std::invalid_argument("usbemu: serial number must have 1 to 126 characters");
    std::size_t altCount = 0;
    for (const auto& alts : description.interfaces) {
        if (alts.empty())
            throw std::invalid_argument("usbemu: an interface needs at least one alternate setting");
        altCount += alts.size();
    }
    if (description.interfaces.size() > 32 || altCount > 255)
        throw std::invalid_argument("usbemu: too many interfaces");
}

// ---- usbdevfs emulation (worker thread) --------------------------------

using UrbQueue = std::deque<UMockdevIoctlData*>;

void freeUrbQueue(gpointer data)
{
    auto* queue = static_cast<UrbQueue*>(data);
    for (auto* urb : *queue)
        g_object_unref(urb);
    delete queue;
}

// Completed URBs wait here, per open file, until the client reaps them.
UrbQueue& urbQueue(UMockdevIoctlClient* client)
{
    auto* queue = static_cast<UrbQueue*>(g_object_get_data(G_OBJECT(client), kUrbQueueKey));
    if (queue == nullptr) {
        queue = new UrbQueue;
        g_object_set_data_full(G_OBJECT(client), kUrbQueueKey, queue, freeUrbQueue);
    }
    return *queue;
}

UMockdevIoctlData* resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length)
{
    GError* error = nullptr;
    UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (error != nullptr) {
        std::fprintf(stderr, "usbemu: cannot resolve ioctl data: %s\n", error->message);
        g_error_free(error);
        if (child != nullptr)
            g_object_unref(child);
        return nullptr;
    }
    return child;
}

// Reply to a control request, or nothing for a stall. Counts serial reads.
std::optional<std::vector<std::uint8_t>> controlReply(DeviceState& state, const std::uint8_t* setup)
{
    const std::uint8_t requestType = setup[0];
    const std::uint8_t request = setup[1];
    const std::uint8_t descIndex = setup[2];
    const std::uint8_t descType = setup[3];
    if (requestType != 0x80 || request != 0x06)  // GET_DESCRIPTOR, device-to-host
        return std::nullopt;

    std::vector<std::uint8_t> reply;
    bool serialRead = false;
    int id = 0;
    ReadLog* log = nullptr;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        id = state.id;
        log = state.log;
        switch (descType) {
        case kDescDevice:
            reply.assign(state.descriptors.begin(), state.descriptors.begin() + 18);
            break;
        case kDescConfig:
            if (descIndex != 0)
                return std::nullopt;
            reply.assign(state.descriptors.begin() + 18, state.descriptors.end());
            break;
        case kDescString:
            if (descIndex == 0) {
                reply = {4, kDescString, kLangIdEnglishUs & 0xFF, kLangIdEnglishUs >> 8};
            } else if (descIndex == kSerialIndex && state.serial) {
                reply.push_back(static_cast<std::uint8_t>(2 + 2 * state.serial->size()));
                reply.push_back(kDescString);
                for (char c : *state.serial) {
                    reply.push_back(static_cast<std::uint8_t>(c));
                    reply.push_back(0);
                }
                serialRead = true;
            } else {
                return std::nullopt;
            }
            break;
        default:
            return std::nullopt;
        }
    }
    if (serialRead) {
        std::lock_guard<std::mutex> lock(log->mutex);
        ++log->counts[id];
        log->order.push_back(id);
    }
    return reply;
}

void submitUrb(DeviceState& state, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    UMockdevIoctlData* urbData = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (urbData == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    urb->status = -EPIPE;
    urb->actual_length = 0;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= static_cast<int>(kSetupSize)) {
        UMockdevIoctlData* bufData =
            resolve(urbData, offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(urb->buffer_length));
        if (bufData == nullptr) {
            g_object_unref(urbData);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        std::uint8_t* setup = bufData->data;
        const std::size_t wLength = setup[6] | (setup[7] << 8);
        if (auto reply = controlReply(state, setup)) {
            const std::size_t room = static_cast<std::size_t>(urb->buffer_length) - kSetupSize;
            const std::size_t n = std::min({reply->size(), wLength, room});
            std::memcpy(setup + kSetupSize, reply->data(), n);
            urb->actual_length = static_cast<int>(n);
            urb->status = 0;
        }
        g_object_unref(bufData);
    }
    urbQueue(client).push_back(urbData);  // keeps the reference until reaped
    umockdev_ioctl_client_complete(client, 0, 0);
}

void reapUrb(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    UrbQueue& queue = urbQueue(client);
    if (queue.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    UMockdevIoctlData* slot = resolve(arg, 0, sizeof(void*));
    if (slot == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    UMockdevIoctlData* urbData = queue.front();
    queue.pop_front();
    umockdev_ioctl_data_set_ptr(slot, 0, urbData);
    g_object_unref(urbData);
    g_object_unref(slot);
    umockdev_ioctl_client_complete(client, 0, 0);
}

constexpr const char* kClientDeviceKey = "lirra-usbemu-device";

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData)
{
    auto* device = static_cast<DeviceState*>(g_object_get_data(G_OBJECT(client), kClientDeviceKey));
    if (device == nullptr) {
        auto& slot = *static_cast<NodeSlot*>(userData);
        {
            std::lock_guard<std::mutex> lock(slot.mutex);
            device = slot.current;
        }
        if (device == nullptr) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        g_object_set_data(G_OBJECT(client), kClientDeviceKey, device);
    }
    auto& state = *device;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const gulong request = umockdev_ioctl_client_get_request(client);
    bool present = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        present = state.present;
    }
    // URBs completed before the removal can still be reaped, as with
    // USBDEVFS_CAP_REAP_AFTER_DISCONNECT.
    if (!present && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = resolve(arg, 0, sizeof(std::uint32_t));
        if (caps == nullptr) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            break;
        }
        const std::uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                    USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                    USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(caps->data, &value, sizeof value);
        g_object_unref(caps);
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    }
    case USBDEVFS_SUBMITURB:
        submitUrb(state, client, arg);
        break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        reapUrb(client, arg);
        break;
    case USBDEVFS_DISCARDURB:
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        break;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        break;
    }
    return TRUE;
}

std::string takeError(GError* error)
{
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr)
        g_error_free(error);
    return text;
}

// umockdev delivers a uevent to each listener (a udev monitor of this
// process, bound to <testbed>/event<fd>) with one non-blocking send, and
// aborts the process when that send fails. A datagram socket takes only
// net.unix.max_dgram_qlen (10) messages before sends fail with EAGAIN, so a
// burst of adds while the monitor thread is starved (a busy machine) would
// abort. Before each add, wait until every listener has drained its queue;
// the wait is bounded so a listener that stopped reading cannot hang us.
void waitForUeventListeners(const std::string& root)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    glob_t found{};
    const std::string pattern = root + "/event[0-9]*";
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) != 0) {
        globfree(&found);
        return;
    }
    for (std::size_t i = 0; i < found.gl_pathc; ++i) {
        const std::string path = found.gl_pathv[i];
        const int fd = std::atoi(path.c_str() + root.size() + std::strlen("/event"));
        // The file names the descriptor it was bound from; a closed monitor
        // leaves its file behind and the number may since be something else.
        sockaddr_un address{};
        socklen_t length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX ||
            path != address.sun_path)
            continue;
        for (;;) {
            int pending = 0;
            if (ioctl(fd, SIOCINQ, &pending) != 0 || pending == 0 || Clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    globfree(&found);
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

struct EmulatedUsbBus::Impl {
    UMockdevTestbed* bed = nullptr;
    // libusb opens its udev monitor with the first context of the process and
    // closes it with the last one. Every add sends an "add" uevent, and
    // umockdev aborts the process when that uevent meets a monitor closing at
    // the same moment, which is what code that creates and destroys a context
    // per call (the probe) does all the time. Holding one context for the
    // bus's lifetime keeps the monitor open.
    libusb_context* monitorKeeper = nullptr;
    mutable std::mutex mutex;  // every testbed call and the members below
    std::map<int, AttachedDevice> attached;
    std::map<int, std::unique_ptr<NodeSlot>> slots;  // by device number
    // Every device ever added, removed ones included: a file opened before a
    // removal may still be served by the worker thread, and counts stay
    // queryable. Freed after the testbed (and with it the worker) is gone.
    std::map<int, std::unique_ptr<DeviceState>> states;
    ReadLog log;
    int nextId = 1;
    int nextDevnum = kFirstDevnum;

    int allocateDevnum()
    {
        for (int tries = 0; tries <= kLastDevnum - kFirstDevnum; ++tries) {
            const int candidate = nextDevnum;
            nextDevnum = candidate == kLastDevnum ? kFirstDevnum : candidate + 1;
            const bool inUse = std::any_of(attached.begin(), attached.end(),
                                           [&](const auto& entry) { return entry.second.devnum == candidate; });
            if (!inUse)
                return candidate;
        }
        throw std::runtime_error("usbemu: no free device number on the bus");
    }

    NodeSlot& slotFor(int devnum)
    {
        auto& slot = slots[devnum];
        if (slot)
            return *slot;
        auto created = std::make_unique<NodeSlot>();
        char node[32];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", kBusNumber, devnum);
        created->devnode = node;
        created->handler = umockdev_ioctl_base_new();
        g_signal_connect(created->handler, "handle-ioctl", G_CALLBACK(onIoctl), created.get());
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(bed, created->devnode.c_str(), created->handler, &error)) {
            g_object_unref(created->handler);
            slots.erase(devnum);
            throw std::runtime_error("usbemu: cannot attach " + created->devnode + ": " + takeError(error));
        }
        slot = std::move(created);
        return *slot;
    }

    void detachSlots()
    {
        for (auto& entry : slots) {
            GError* error = nullptr;
            if (!umockdev_testbed_detach_ioctl(bed, entry.second->devnode.c_str(), &error))
                std::fprintf(stderr, "usbemu: detaching %s: %s\n", entry.second->devnode.c_str(),
                             takeError(error).c_str());
            g_object_unref(entry.second->handler);
        }
    }

    void setCurrent(int devnum, DeviceState* state)
    {
        NodeSlot& slot = *slots.at(devnum);
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.current = state;
    }

    void removeFromTestbed(int id, const AttachedDevice& device)
    {
        {
            DeviceState& state = *states.at(id);
            std::lock_guard<std::mutex> lock(state.mutex);
            state.present = false;
        }
        keepNodeOnRemoval(device);
        umockdev_testbed_remove_device(bed, device.syspath.c_str());
        forgetNodeInfo(device.devnum);
        // umockdev leaves the /sys/dev/char link behind, and adding a device
        // that gets the same number later would abort on it.
        gchar* root = umockdev_testbed_get_root_dir(bed);
        const std::string charLink = std::string(root) + "/sys/dev/char/" + device.majorMinor;
        g_free(root);
        if (unlink(charLink.c_str()) != 0 && errno != ENOENT)
            std::fprintf(stderr, "usbemu: removing %s: %s\n", charLink.c_str(), std::strerror(errno));
        setCurrent(device.devnum, nullptr);
    }

    // An empty node file for a number no device has yet: opens succeed and
    // every ioctl fails with ENODEV, as for a removed device.
    void createEmptyNode(int devnum)
    {
        gchar* root = umockdev_testbed_get_root_dir(bed);
        char node[48];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", kBusNumber, devnum);
        const std::string path = std::string(root) + node;
        g_free(root);
        const std::string directory = path.substr(0, path.rfind('/'));
        if (g_mkdir_with_parents(directory.c_str(), 0755) != 0 || !g_file_set_contents(path.c_str(), "", 0, nullptr))
            throw std::runtime_error("usbemu: cannot create " + path);
    }

    // The kept node's information link (dev/.node/...) has to go: adding the
    // next device with that number creates it again and aborts if it exists.
    void forgetNodeInfo(int devnum)
    {
        gchar* root = umockdev_testbed_get_root_dir(bed);
        char link[64];
        std::snprintf(link, sizeof link, "/dev/.node/bus_usb_%03d_%03d", kBusNumber, devnum);
        const std::string path = std::string(root) + link;
        g_free(root);
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            std::fprintf(stderr, "usbemu: removing %s: %s\n", path.c_str(), std::strerror(errno));
    }

    // umockdev's preload records every open of a /dev path that has an ioctl
    // handler in a fixed table of 50 entries, opens that failed included (as
    // descriptor -1, never removed), and aborts when the table is full; a
    // host probing while cameras come and go would fill it with opens of
    // nodes that had just gone. So every node with a handler exists as a
    // file for the life of the bus, and a removed device's node is never
    // deleted: its DEVNAME is dropped from the uevent file first, which
    // makes umockdev leave the node alone. Opens of it succeed, every ioctl
    // fails with ENODEV (the slot has no current device), the caller closes
    // it and the entry goes. The next device with that number takes the
    // node over.
    void keepNodeOnRemoval(const AttachedDevice& device)
    {
        gchar* root = umockdev_testbed_get_root_dir(bed);
        const std::string uevent = std::string(root) + device.syspath + "/uevent";
        g_free(root);
        gchar* contents = nullptr;
        gsize length = 0;
        if (!g_file_get_contents(uevent.c_str(), &contents, &length, nullptr))
            return;
        std::string kept;
        const std::string text(contents, length);
        g_free(contents);
        std::string::size_type start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            if (text.compare(start, 8, "DEVNAME=") != 0)
                kept.append(text, start, end - start);
            start = end;
        }
        if (!g_file_set_contents(uevent.c_str(), kept.data(), static_cast<gssize>(kept.size()), nullptr))
            std::fprintf(stderr, "usbemu: cannot keep the node of %s\n", device.syspath.c_str());
    }
};

EmulatedUsbBus::EmulatedUsbBus()
    : impl_(std::make_unique<Impl>())
{
    if (!preloadActive())
        throw std::runtime_error(
            "usbemu: libumockdev-preload is not loaded; refusing to touch the real /sys and /dev");
    impl_->bed = umockdev_testbed_new();
    gchar* sysDir = umockdev_testbed_get_sys_dir(impl_->bed);
    struct stat bedSys {};
    struct stat seenSys {};
    const bool redirected =
        stat(sysDir, &bedSys) == 0 && stat("/sys", &seenSys) == 0 && sameFile(bedSys, seenSys);
    g_free(sysDir);
    if (!redirected) {
        g_object_unref(impl_->bed);
        throw std::runtime_error("usbemu: /sys is not redirected into the testbed");
    }
    // Every node number gets its handler and its node now rather than at its
    // first use. The bus then holds the same descriptors (one listening
    // socket per node) however many devices come and go, so a test can
    // compare the process's descriptors before and after; and no open of a
    // node that has a handler can fail (see keepNodeOnRemoval).
    try {
        for (int devnum = kFirstDevnum; devnum <= kLastDevnum; ++devnum) {
            impl_->slotFor(devnum);
            impl_->createEmptyNode(devnum);
        }
    } catch (const std::exception&) {
        impl_->detachSlots();
        g_object_unref(impl_->bed);
        throw;
    }
    if (libusb_init(&impl_->monitorKeeper) != LIBUSB_SUCCESS) {
        impl_->monitorKeeper = nullptr;
        impl_->detachSlots();
        g_object_unref(impl_->bed);
        throw std::runtime_error("usbemu: libusb cannot be initialised on the testbed");
    }
}

EmulatedUsbBus::~EmulatedUsbBus()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& entry : impl_->attached)
        impl_->removeFromTestbed(entry.first, entry.second);
    impl_->attached.clear();
    libusb_exit(impl_->monitorKeeper);
    impl_->detachSlots();
    // Finalising the testbed stops and joins its worker thread; only then
    // may the slots and device states the handlers point to go.
    g_object_unref(impl_->bed);
    impl_->bed = nullptr;
}

int EmulatedUsbBus::add(const UsbDeviceSpec& description)
{
    validate(description);
    auto state = std::make_unique<DeviceState>();
    const std::vector<std::uint8_t> descriptors = buildDescriptors(description);

    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& entry : impl_->attached) {
        if (entry.second.port == description.port)
            throw std::invalid_argument("usbemu: port " + description.port + " is already in use");
    }
    const int devnum = impl_->allocateDevnum();
    const int id = impl_->nextId++;
    {
        std::lock_guard<std::mutex> stateLock(state->mutex);
        state->id = id;
        state->serial = description.serialNumber;
        state->descriptors = descriptors;
        state->log = &impl_->log;
    }

    AttachedDevice device;
    device.port = description.port;
    device.devnum = devnum;
    const int minor = (kBusNumber - 1) * 128 + (devnum - 1);
    device.majorMinor = "189:" + std::to_string(minor);
    const std::string devpath = std::string(kBusPath) + "/" + std::to_string(kBusNumber) + "-" + description.port;
    device.syspath = "/sys" + devpath;

    // Kept from here on: a file bound to it must never see it freed.
    DeviceState* stateRef = state.get();
    impl_->states.emplace(id, std::move(state));

    // The node's handler serves the device before the device appears, so a
    // concurrent enumeration never opens the node without it.
    impl_->slotFor(devnum);
    impl_->setCurrent(devnum, stateRef);

    char node[32];
    std::snprintf(node, sizeof node, "bus/usb/%03d/%03d", kBusNumber, devnum);
    std::string record;
    record += "P: " + devpath + "\n";
    record += std::string("N: ") + node + "\n";
    record += std::string("E: DEVNAME=/dev/") + node + "\n";
    record += "E: DEVTYPE=usb_device\n";
    record += "E: SUBSYSTEM=usb\n";
    record += "A: busnum=" + std::to_string(kBusNumber) + "\\n\n";
    record += "A: devnum=" + std::to_string(devnum) + "\\n\n";
    record += "A: speed=480\\n\n";
    record += "A: bConfigurationValue=1\\n\n";
    record += "A: dev=" + device.majorMinor + "\\n\n";
    record += "H: descriptors=" + hex(descriptors) + "\n";
    {
        gchar* root = umockdev_testbed_get_root_dir(impl_->bed);
        waitForUeventListeners(root);
        g_free(root);
    }
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(impl_->bed, record.c_str(), &error)) {
        {
            std::lock_guard<std::mutex> stateLock(stateRef->mutex);
            stateRef->present = false;
        }
        impl_->setCurrent(devnum, nullptr);
        throw std::runtime_error("usbemu: cannot add device on port " + description.port + ": " + takeError(error));
    }

    impl_->attached.emplace(id, std::move(device));
    return id;
}

void EmulatedUsbBus::remove(int id)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->attached.find(id);
    if (it == impl_->attached.end())
        return;
    impl_->removeFromTestbed(it->first, it->second);
    impl_->attached.erase(it);
}

void EmulatedUsbBus::clear()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& entry : impl_->attached)
        impl_->removeFromTestbed(entry.first, entry.second);
    impl_->attached.clear();
}

int EmulatedUsbBus::serialReads(int id) const
{
    std::lock_guard<std::mutex> lock(impl_->log.mutex);
    auto it = impl_->log.counts.find(id);
    return it == impl_->log.counts.end() ? 0 : it->second;
}

std::vector<int> EmulatedUsbBus::serialReadOrder() const
{
    std::lock_guard<std::mutex> lock(impl_->log.mutex);
    return impl_->log.order;
}

}  // namespace lirra::usbemu

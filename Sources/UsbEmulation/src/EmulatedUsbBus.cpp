// umockdev-backed USB bus: the testbed, the sysfs entries of the devices and
// their device nodes, whose usbdevfs ioctls are answered by the handler in
// UsbDevfsHandler.cpp on the testbed's worker thread, which umockdev serves
// from its own GMainContext, asks to stop when the testbed is finalised and
// never joins (see TestbedWorker.hpp).
//
// Threads: add/remove/clear/serialReads/serialReadOrder may be called from any
// thread; every testbed call is serialised by Impl::mutex.
#include "lirra/usbemu/EmulatedUsbBus.hpp"

#include "Descriptors.hpp"
#include "UeventListeners.hpp"
#include "UsbDevfsHandler.hpp"

#include <libusb.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace lirra::usbemu {
namespace {

using detail::buildDescriptors;
using detail::DeviceState;
using detail::HandlerLink;
using detail::hex;
using detail::NodeSlot;
using detail::onIoctl;
using detail::ReadLog;
using detail::TestbedWorker;
using detail::validate;
using detail::waitForUeventListeners;

constexpr const char* kBusPath = "/devices/pci0000:00/0000:00:14.0/usb1";
constexpr int kBusNumber = 1;
constexpr int kFirstDevnum = 2;  // 1 is the root hub on a real bus
constexpr int kLastDevnum = 127;
// How long the bus waits for the testbed's worker thread to exit once it
// was asked to stop; it ends within its current dispatch, a few
// milliseconds even on a starved machine.
constexpr std::chrono::seconds kWorkerExitBound{30};

struct AttachedDevice {
    std::string port;
    std::string syspath;     // "/sys/devices/..."
    std::string majorMinor;  // "189:N"
    int devnum = 0;
};

std::string takeError(GError* error)
{
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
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
    // queryable. Freed after the testbed's worker thread has exited.
    std::map<int, std::unique_ptr<DeviceState>> states;
    // The worker thread's end; every node's handler holds it.
    std::shared_ptr<TestbedWorker> worker = std::make_shared<TestbedWorker>();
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
            if (!inUse) return candidate;
        }
        throw std::runtime_error("usbemu: no free device number on the bus");
    }

    NodeSlot& slotFor(int devnum)
    {
        auto& slot = slots[devnum];
        if (slot) return *slot;
        auto created = std::make_unique<NodeSlot>();
        char node[32];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", kBusNumber, devnum);
        created->devnode = node;
        created->handler = umockdev_ioctl_base_new();
        // The link goes with the handler object, on whichever thread lets
        // go of it last.
        g_signal_connect_data(
            created->handler, "handle-ioctl", G_CALLBACK(onIoctl), new HandlerLink{worker, created.get()},
            [](gpointer data, GClosure*) { delete static_cast<HandlerLink*>(data); }, GConnectFlags{});
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(bed, created->devnode.c_str(), created->handler, &error)) {
            g_object_unref(created->handler);
            slots.erase(devnum);
            throw std::runtime_error("usbemu: cannot attach " + created->devnode + ": " + takeError(error));
        }
        slot = std::move(created);
        return *slot;
    }

    // Finalises the testbed, which only asks its worker thread to stop, and
    // waits until that thread has exited; only then may the slots, device
    // states and read log the handlers reach be freed. False when the
    // worker did not end in time: then nothing of the bus may be freed.
    bool closeTestbed()
    {
        detachSlots();
        g_object_unref(bed);
        bed = nullptr;
        return worker->closeAndWaitForExit(kWorkerExitBound);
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
        // What the host still waits for fails with -ENODEV, as when a
        // camera leaves the bus (the kernel gives no POLLERR on a file).
        detail::failPendingUrbs(*states.at(id));
        // libusb lets a device go by the node named in the removal's
        // uevent: the device's own removal below names none (its DEVNAME is
        // dropped to keep the node), so the removal is announced first with
        // the name, as the kernel's is. Without it libusb keeps every device
        // that left in its list, and a camera that comes back is listed in
        // its old states too.
        {
            gchar* root = umockdev_testbed_get_root_dir(bed);
            waitForUeventListeners(root);
            g_free(root);
        }
        umockdev_testbed_uevent(bed, device.syspath.c_str(), "remove");
        keepNodeOnRemoval(device);
        {
            gchar* root = umockdev_testbed_get_root_dir(bed);
            waitForUeventListeners(root);
            g_free(root);
        }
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
    // deleted: its DEVNAME is dropped from the uevent file first, which makes
    // umockdev leave the node alone. Opens of it succeed, every ioctl fails
    // with ENODEV (the slot has no current device), the caller closes it and
    // the entry goes. The next device with that number takes the node over.
    void keepNodeOnRemoval(const AttachedDevice& device)
    {
        gchar* root = umockdev_testbed_get_root_dir(bed);
        const std::string uevent = std::string(root) + device.syspath + "/uevent";
        g_free(root);
        gchar* contents = nullptr;
        gsize length = 0;
        if (!g_file_get_contents(uevent.c_str(), &contents, &length, nullptr)) return;
        std::string kept;
        const std::string text(contents, length);
        g_free(contents);
        std::string::size_type start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            if (text.compare(start, 8, "DEVNAME=") != 0) kept.append(text, start, end - start);
            start = end;
        }
        if (!g_file_set_contents(uevent.c_str(), kept.data(), static_cast<gssize>(kept.size()), nullptr))
            std::fprintf(stderr, "usbemu: cannot keep the node of %s\n", device.syspath.c_str());
    }
};

EmulatedUsbBus::EmulatedUsbBus() : impl_(std::make_unique<Impl>())
{
    if (!preloadActive())
        throw std::runtime_error("usbemu: libumockdev-preload is not loaded; refusing to touch the real /sys and /dev");
    impl_->bed = umockdev_testbed_new();
    gchar* sysDir = umockdev_testbed_get_sys_dir(impl_->bed);
    struct stat bedSys {};
    struct stat seenSys {};
    const bool redirected = stat(sysDir, &bedSys) == 0 && stat("/sys", &seenSys) == 0 && sameFile(bedSys, seenSys);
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
        if (!impl_->closeTestbed()) (void)impl_.release();
        throw;
    }
    if (libusb_init(&impl_->monitorKeeper) != LIBUSB_SUCCESS) {
        impl_->monitorKeeper = nullptr;
        if (!impl_->closeTestbed()) (void)impl_.release();
        throw std::runtime_error("usbemu: libusb cannot be initialised on the testbed");
    }
}

EmulatedUsbBus::~EmulatedUsbBus()
{
    // Shutdown order: the devices leave the bus (what the host still waits
    // for fails with -ENODEV); the monitor keeper's context goes; the
    // handlers are detached and the testbed finalised; the bus waits for
    // the testbed's worker thread to exit. Only then does ~Impl free what
    // the worker reaches.
    bool workerEnded = false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (const auto& entry : impl_->attached)
            impl_->removeFromTestbed(entry.first, entry.second);
        impl_->attached.clear();
        libusb_exit(impl_->monitorKeeper);
        workerEnded = impl_->closeTestbed();
    }
    if (!workerEnded) {
        std::fprintf(stderr, "usbemu: the testbed's worker thread did not end; its devices' records are kept\n");
        (void)impl_.release();
    }
}

int EmulatedUsbBus::add(const UsbDeviceDescription& description)
{
    return add(description, nullptr);
}

int EmulatedUsbBus::add(const UsbDeviceDescription& description, std::shared_ptr<detail::DeviceBehaviour> behaviour)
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
        state->claimedElsewhere = description.claimedElsewhere;
        state->log = &impl_->log;
        if (behaviour) {
            DeviceState* device = state.get();  // kept as long as the bus
            behaviour->deliver = [device](const std::function<void()>& work) {
                return detail::deliverFirmwareOutput(*device, work);
            };
        }
        state->behaviour = std::move(behaviour);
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
    record += std::string("A: speed=") + lirra::scenario::sysfsSpeed(description.speed) + "\\n\n";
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
    if (it == impl_->attached.end()) return;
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

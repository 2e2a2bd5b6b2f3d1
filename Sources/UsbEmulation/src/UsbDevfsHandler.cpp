// usbdevfs emulation (worker thread): control transfers answered from the
// device's descriptors (and the jump request), bulk transfers passed to the
// device's firmware, URBs queued per open file until reaped.
#include "UsbDevfsHandler.hpp"

#include "Descriptors.hpp"
#include "InterfaceClaims.hpp"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace lirra::usbemu::detail {

ClientUrbs::~ClientUrbs()
{
    for (auto* urb : done)
        g_object_unref(urb);
    for (auto& pending : pendingIn)
        g_object_unref(pending.urb);
    for (auto* urb : pendingOut)
        g_object_unref(urb);
}

namespace {

constexpr std::uint16_t kLangIdEnglishUs = 0x0409;
constexpr std::size_t kSetupSize = 8;
constexpr const char* kClientUrbsKey = "lirra-usbemu-urbs";
constexpr const char* kClientDeviceKey = "lirra-usbemu-device";
constexpr std::uint8_t kEndpointIn = 0x80;
// The jump to the bootloader: a vendor request to the device, no data.
constexpr std::uint8_t kJumpRequestType = 0x00;
constexpr std::uint8_t kJumpRequest = 0xF5;
constexpr std::uint16_t kJumpValue = 0x0DA1;
// libusb reaps in a loop while a transfer is pending (the node is a plain
// file, so poll always says ready). An empty reap of a file with a bulk IN
// pending is held this long, or until a URB completes, so that loop does not
// take a core; longer would delay the other thread's submits, which the
// preload serialises behind the held reap.
constexpr auto kEmptyReapHold = std::chrono::milliseconds(1);

// The file closed (worker thread, no lock held): it leaves its device's
// list, so a device that stays in the bus's records keeps nothing of it.
void freeClientUrbs(gpointer data)
{
    auto* held = static_cast<std::shared_ptr<ClientUrbs>*>(data);
    if (DeviceState* device = (*held)->device) {
        std::lock_guard<std::mutex> lock(device->mutex);
        auto& list = device->clients;
        list.erase(std::remove(list.begin(), list.end(), *held), list.end());
    }
    delete held;
}

UMockdevIoctlData* resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length)
{
    GError* error = nullptr;
    UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (error != nullptr) {
        std::fprintf(stderr, "usbemu: cannot resolve ioctl data: %s\n", error->message);
        g_error_free(error);
        if (child != nullptr) g_object_unref(child);
        return nullptr;
    }
    return child;
}

usbdevfs_urb* urbOf(UMockdevIoctlData* data)
{
    return reinterpret_cast<usbdevfs_urb*>(data->data);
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
        case kDescDevice: reply.assign(state.descriptors.begin(), state.descriptors.begin() + 18); break;
        case kDescConfig:
            if (descIndex != 0) return std::nullopt;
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
        default: return std::nullopt;
        }
    }
    if (serialRead) {
        std::lock_guard<std::mutex> lock(log->mutex);
        ++log->counts[id];
        log->order.push_back(id);
    }
    return reply;
}

// Fills pending bulk IN URBs of every open file of the device from what
// the firmware has to send. Caller holds state.mutex.
void completePendingIn(DeviceState& state)
{
    CameraFirmware* firmware = state.behaviour ? state.behaviour->firmware.get() : nullptr;
    if (firmware == nullptr) return;
    for (auto& client : state.clients) {
        std::lock_guard<std::mutex> lock(client->mutex);
        bool completed = false;
        while (!client->pendingIn.empty() && firmware->pending() > 0) {
            const ClientUrbs::PendingIn pending = client->pendingIn.front();
            client->pendingIn.pop_front();
            usbdevfs_urb* urb = urbOf(pending.urb);
            const std::size_t n =
                firmware->takeInto(pending.buffer->data, static_cast<std::size_t>(urb->buffer_length));
            urb->actual_length = static_cast<int>(n);
            urb->status = 0;
            client->done.push_back(pending.urb);
            completed = true;
        }
        if (completed) client->changed.notify_all();
    }
    state.behaviour->unsent = firmware->pending();
}

// Passes a firmware event to the device's owner, outside every lock.
void report(const std::shared_ptr<DeviceBehaviour>& behaviour, FirmwareEvent event)
{
    if (event != FirmwareEvent::None && behaviour && behaviour->onEvent) behaviour->onEvent(event);
}

void submitControl(DeviceState& state, ClientUrbs& urbs, UMockdevIoctlClient* client, UMockdevIoctlData* urbData)
{
    usbdevfs_urb* urb = urbOf(urbData);
    std::shared_ptr<DeviceBehaviour> jumped;
    if (urb->buffer_length >= static_cast<int>(kSetupSize)) {
        UMockdevIoctlData* bufData =
            resolve(urbData, offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(urb->buffer_length));
        if (bufData == nullptr) {
            g_object_unref(urbData);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        std::uint8_t* setup = bufData->data;
        const std::size_t wLength = setup[6] | (setup[7] << 8);
        const std::uint16_t wValue = static_cast<std::uint16_t>(setup[2] | (setup[3] << 8));
        if (setup[0] == kJumpRequestType && setup[1] == kJumpRequest && wValue == kJumpValue && wLength == 0) {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.behaviour) {
                urb->status = state.behaviour->answersJump ? 0 : -EPIPE;
                if (state.behaviour->obeysJump) jumped = state.behaviour;
            }
        } else if (auto reply = controlReply(state, setup)) {
            const std::size_t room = static_cast<std::size_t>(urb->buffer_length) - kSetupSize;
            const std::size_t n = std::min({reply->size(), wLength, room});
            std::memcpy(setup + kSetupSize, reply->data(), n);
            urb->actual_length = static_cast<int>(n);
            urb->status = 0;
        }
        g_object_unref(bufData);
    }
    {
        std::lock_guard<std::mutex> lock(urbs.mutex);
        urbs.done.push_back(urbData);  // keeps the reference until reaped
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    // The camera leaves the bus after the request completed, as a real one
    // answers before it resets.
    report(jumped, FirmwareEvent::JumpToBootloader);
}

void submitBulk(DeviceState& state, ClientUrbs& urbs, UMockdevIoctlClient* client, UMockdevIoctlData* urbData)
{
    usbdevfs_urb* urb = urbOf(urbData);
    const bool in = (urb->endpoint & kEndpointIn) != 0;
    // A zero-length URB has no data area to resolve.
    UMockdevIoctlData* bufData = nullptr;
    if (urb->buffer_length > 0) {
        bufData = resolve(urbData, offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(urb->buffer_length));
        if (bufData == nullptr) {
            g_object_unref(urbData);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
    }
    std::shared_ptr<DeviceBehaviour> behaviour;
    FirmwareEvent event = FirmwareEvent::None;
    bool queued = false;
    bool present = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // The device may have left since onIoctl looked. failPendingUrbs
        // (bus thread) fails what is pending under this lock, so a URB
        // queued after it would never complete and libusb would reap for it
        // forever: its cancel gets ENODEV, and it then waits for the URB.
        // Checked under the same lock, a URB is either queued before the
        // removal, which fails it, or refused here.
        present = state.present;
        if (present) {
            behaviour = state.behaviour;
            CameraFirmware* firmware = behaviour ? behaviour->firmware.get() : nullptr;
            if (firmware != nullptr && !in && !firmware->takesWrites()) {
                // A hung camera: the transfer never completes on its own.
                std::lock_guard<std::mutex> urbsLock(urbs.mutex);
                urbs.pendingOut.push_back(urbData);
                queued = true;
            } else if (firmware != nullptr && !in) {
                event = firmware->hostWrote(bufData != nullptr ? bufData->data : nullptr,
                                            static_cast<std::size_t>(urb->buffer_length));
                urb->actual_length = urb->buffer_length;
                urb->status = 0;
            } else if (firmware != nullptr && bufData != nullptr) {
                // Stays pending until the firmware has something to send.
                std::lock_guard<std::mutex> urbsLock(urbs.mutex);
                urbs.pendingIn.push_back({urbData, bufData});
                queued = true;
            }
            if (!queued) {
                std::lock_guard<std::mutex> urbsLock(urbs.mutex);
                urbs.done.push_back(urbData);
                urbs.changed.notify_all();
            }
            completePendingIn(state);
        }
    }
    if (bufData != nullptr) g_object_unref(bufData);  // the URB keeps its data area
    if (!present) {
        g_object_unref(urbData);
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    report(behaviour, event);
}

void submitUrb(DeviceState& state, ClientUrbs& urbs, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    UMockdevIoctlData* urbData = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (urbData == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb* urb = urbOf(urbData);
    urb->status = -EPIPE;
    urb->actual_length = 0;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        submitControl(state, urbs, client, urbData);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && heldByAnotherFile(state, urbs)) {
        g_object_unref(urbData);
        umockdev_ioctl_client_complete(client, -1, EBUSY);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
        submitBulk(state, urbs, client, urbData);
    } else {
        {
            std::lock_guard<std::mutex> lock(urbs.mutex);
            urbs.done.push_back(urbData);
        }
        umockdev_ioctl_client_complete(client, 0, 0);
    }
}

void reapUrb(ClientUrbs& urbs, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    UMockdevIoctlData* urbData = nullptr;
    bool gone = false;
    {
        std::unique_lock<std::mutex> lock(urbs.mutex);
        if (urbs.done.empty() && !urbs.pendingIn.empty() && !urbs.gone)
            urbs.changed.wait_for(lock, kEmptyReapHold, [&] { return !urbs.done.empty() || urbs.gone; });
        if (!urbs.done.empty()) {
            urbData = urbs.done.front();
            urbs.done.pop_front();
        }
        gone = urbs.gone;
    }
    if (urbData == nullptr) {
        umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
        return;
    }
    UMockdevIoctlData* slot = resolve(arg, 0, sizeof(void*));
    if (slot == nullptr) {
        g_object_unref(urbData);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    umockdev_ioctl_data_set_ptr(slot, 0, urbData);
    g_object_unref(urbData);
    g_object_unref(slot);
    umockdev_ioctl_client_complete(client, 0, 0);
}

// A discarded URB completes with -ENOENT and is handed out by the next reap;
// one already completed cannot be discarded (EINVAL), as with the kernel.
void discardUrb(ClientUrbs& urbs, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    gulong address = 0;
    std::memcpy(&address, arg->data, std::min(sizeof address, static_cast<std::size_t>(arg->data_len)));
    std::lock_guard<std::mutex> lock(urbs.mutex);
    for (auto it = urbs.pendingIn.begin(); it != urbs.pendingIn.end(); ++it) {
        if (it->urb->client_addr != address) continue;
        usbdevfs_urb* urb = urbOf(it->urb);
        urb->status = -ENOENT;
        urb->actual_length = 0;
        urbs.done.push_back(it->urb);
        urbs.pendingIn.erase(it);
        urbs.changed.notify_all();
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    for (auto it = urbs.pendingOut.begin(); it != urbs.pendingOut.end(); ++it) {
        if ((*it)->client_addr != address) continue;
        urbOf(*it)->status = -ENOENT;
        urbOf(*it)->actual_length = 0;
        urbs.done.push_back(*it);
        urbs.pendingOut.erase(it);
        urbs.changed.notify_all();
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

// The open file's URBs, created and tied to its device at its first ioctl.
ClientUrbs& clientUrbs(DeviceState& state, UMockdevIoctlClient* client)
{
    auto* held = static_cast<std::shared_ptr<ClientUrbs>*>(g_object_get_data(G_OBJECT(client), kClientUrbsKey));
    if (held != nullptr) return **held;
    auto urbs = std::make_shared<ClientUrbs>();
    urbs->device = &state;
    {
        // A file first used after its device left is gone from the start:
        // failPendingUrbs has already run and will not mark it.
        std::lock_guard<std::mutex> lock(state.mutex);
        urbs->gone = !state.present;
        state.clients.push_back(urbs);
    }
    held = new std::shared_ptr<ClientUrbs>(urbs);
    g_object_set_data_full(G_OBJECT(client), kClientUrbsKey, held, freeClientUrbs);
    return *urbs;
}

}  // namespace

void failPendingUrbs(DeviceState& state)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    state.present = false;
    for (auto& client : state.clients) {
        std::lock_guard<std::mutex> urbsLock(client->mutex);
        for (auto& pending : client->pendingIn) {
            usbdevfs_urb* urb = urbOf(pending.urb);
            urb->status = -ENODEV;
            urb->actual_length = 0;
            client->done.push_back(pending.urb);
        }
        client->pendingIn.clear();
        for (auto* urb : client->pendingOut) {
            urbOf(urb)->status = -ENODEV;
            urbOf(urb)->actual_length = 0;
            client->done.push_back(urb);
        }
        client->pendingOut.clear();
        client->gone = true;
        client->changed.notify_all();
    }
}

bool deliverFirmwareOutput(DeviceState& state, const std::function<void()>& work)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.present) return false;
    work();
    completePendingIn(state);
    return true;
}

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData)
{
    const auto& link = *static_cast<HandlerLink*>(userData);
    // Nothing of the bus is touched once it has closed the watch; while it
    // is open, the bus keeps all of it until this thread has exited.
    if (!TestbedWorker::enter(link.worker)) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    auto* device = static_cast<DeviceState*>(g_object_get_data(G_OBJECT(client), kClientDeviceKey));
    if (device == nullptr) {
        auto& slot = *link.slot;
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
    ClientUrbs& urbs = clientUrbs(state, client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const gulong request = umockdev_ioctl_client_get_request(client);
    bool present = false;
    std::shared_ptr<DeviceBehaviour> behaviour;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        present = state.present;
        behaviour = state.behaviour;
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
    case USBDEVFS_SUBMITURB: submitUrb(state, urbs, client, arg); break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: reapUrb(urbs, client, arg); break;
    case USBDEVFS_DISCARDURB: discardUrb(urbs, client, arg); break;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: {
        const int error = claimInterface(state, urbs, arg, request == USBDEVFS_DISCONNECT_CLAIM);
        umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
        break;
    }
    case USBDEVFS_RELEASEINTERFACE: {
        // A ROM that has received an image boots it once the host lets go.
        FirmwareEvent event = FirmwareEvent::None;
        releaseInterface(state, urbs, arg);
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (behaviour && behaviour->firmware) event = behaviour->firmware->hostReleased();
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        report(behaviour, event);
        break;
    }
    case USBDEVFS_IOCTL:
        // Driver connect/disconnect around claim and release: no kernel
        // driver is bound to an emulated interface.
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        break;
    default: umockdev_ioctl_client_complete(client, -1, ENOTTY); break;
    }
    return TRUE;
}

}  // namespace lirra::usbemu::detail

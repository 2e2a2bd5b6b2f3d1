// usbdevfs emulation (worker thread): control transfers answered from the
// device's descriptors, URBs queued per open file until reaped.
#include "UsbDevfsHandler.hpp"

#include "Descriptors.hpp"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>

namespace lirra::usbemu::detail {
namespace {

constexpr std::uint16_t kLangIdEnglishUs = 0x0409;
constexpr std::size_t kSetupSize = 8;
constexpr const char* kUrbQueueKey = "lirra-usbemu-urbs";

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

}  // namespace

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

}  // namespace lirra::usbemu::detail

// Interface claims per open file (see InterfaceClaims.hpp).
#include "InterfaceClaims.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace lirra::usbemu::detail {

namespace {

// Keeps interface claims as one bit per interface in each open file's mask. A claim reads the
// number from the ioctl argument, checks it against the configuration descriptor, then looks for
// another holder before setting its bit; a release clears the bit. The argument is read before the
// device mutex is taken.
constexpr unsigned int kMaxInterfaces = 32;
constexpr std::size_t kNumInterfacesAt = 18 + 4;  // the configuration descriptor's bNumInterfaces

// Walks the other files' masks without locking, so the caller must already hold state.mutex.
bool claimedByAnother(const DeviceState& state, const ClientUrbs& urbs, std::uint32_t bit)
{
    if (state.claimedElsewhere) return true;
    for (const auto& other : state.clients)
        if (other.get() != &urbs && (other->claimed & bit) != 0) return true;
    return false;
}

}  // namespace

std::optional<unsigned int> interfaceArgument(UMockdevIoctlData* arg)
{
    GError* error = nullptr;
    UMockdevIoctlData* number = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), &error);
    if (error != nullptr) {
        g_error_free(error);
        if (number != nullptr) g_object_unref(number);
        return std::nullopt;
    }
    unsigned int interface = 0;
    std::memcpy(&interface, number->data, sizeof interface);
    g_object_unref(number);
    return interface;
}

int claimInterface(DeviceState& state, ClientUrbs& urbs, UMockdevIoctlData* arg, bool disconnectClaim)
{
    const std::optional<unsigned int> interface = interfaceArgument(arg);
    if (!interface) return EFAULT;
    // Also keeps the shift below defined, since the mask has 32 bits.
    if (*interface >= kMaxInterfaces) return EINVAL;
    std::lock_guard<std::mutex> lock(state.mutex);
    // The size test comes first, so byte 22 is read only when present. With a count of 2,
    // interfaces 0 and 1 pass.
    if (state.descriptors.size() <= kNumInterfacesAt || *interface >= state.descriptors[kNumInterfacesAt])
        return disconnectClaim ? EINVAL : ENOENT;
    const std::uint32_t bit = 1u << *interface;
    // Must precede the conflict test, where claimedElsewhere would turn a repeated claim into
    // EBUSY.
    if ((urbs.claimed & bit) != 0) return 0;
    if (claimedByAnother(state, urbs, bit)) return EBUSY;
    urbs.claimed |= bit;
    return 0;
}

void releaseInterface(DeviceState& state, ClientUrbs& urbs, UMockdevIoctlData* arg)
{
    const std::optional<unsigned int> interface = interfaceArgument(arg);
    if (!interface || *interface >= kMaxInterfaces) return;
    std::lock_guard<std::mutex> lock(state.mutex);
    urbs.claimed &= ~(1u << *interface);
}

bool heldByAnotherFile(DeviceState& state, const ClientUrbs& urbs)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    return (urbs.claimed & 1u) == 0 && claimedByAnother(state, urbs, 1u);
}

}  // namespace lirra::usbemu::detail

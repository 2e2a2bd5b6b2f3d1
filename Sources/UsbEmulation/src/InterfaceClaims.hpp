// Interface claims on the emulated usbdevfs, kept as the kernel keeps them
// (drivers/usb/core/devio.c): per open file, in ClientUrbs::claimed, under
// the device's mutex. Another file's claim of a claimed interface fails
// with EBUSY, and a claim goes with its file (the file's ClientUrbs leaves
// the device's list when the file closes, its process's death included).
// Called by the ioctl handler on the testbed's worker thread, with no lock
// held.
#pragma once

#include "UsbDevfsHandler.hpp"

#include <optional>

namespace lirra::usbemu::detail {

// The interface number an interface ioctl's argument points to; nullopt
// when the argument cannot be read.
std::optional<unsigned int> interfaceArgument(UMockdevIoctlData* arg);

// USBDEVFS_CLAIMINTERFACE and USBDEVFS_DISCONNECT_CLAIM (claimintf): 0, or
// the errno to answer. A claim this file holds succeeds again, one another
// file holds (or another process, `claimedElsewhere`) fails with EBUSY, an
// interface the configuration lacks with ENOENT (EINVAL for
// DISCONNECT_CLAIM, proc_disconnect_claim).
int claimInterface(DeviceState& state, ClientUrbs& urbs, UMockdevIoctlData* arg, bool disconnectClaim);

// USBDEVFS_RELEASEINTERFACE: the file lets go of the interface.
void releaseInterface(DeviceState& state, ClientUrbs& urbs, UMockdevIoctlData* arg);

// Whether a bulk transfer of this file must fail with EBUSY: another file
// holds interface 0 and this one does not, as the kernel's implicit claim
// of an unclaimed interface fails (checkintf).
bool heldByAnotherFile(DeviceState& state, const ClientUrbs& urbs);

}  // namespace lirra::usbemu::detail

// How the library sees cameras: the one XLink enumeration, the device-state
// table, and the polling lookup of one camera by state and MX id.
#pragma once

#include <depthai/depthai.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace lirra {

// One row of the device-state table: an XLink state as this library knows it.
struct DeviceStateInfo {
    XLinkDeviceState_t xlinkState;
    const char* bootLogName;   // "device state: " + this in the boot log
    std::int32_t listingCode;  // lirra_device_state code
    bool alwaysOpenable;       // false: decided by the stock-firmware probe
};

// The four states the library tells apart; every other value is "unknown",
// listed as LIRRA_DEVICE_UNKNOWN and never openable.
extern const DeviceStateInfo kDeviceStates[4];

// The table row for an XLink state, or nullptr for any other value.
const DeviceStateInfo* deviceStateInfo(XLinkDeviceState_t state);

// Boot-log name of an XLink state ("unknown" for unlisted values).
const char* deviceStateName(XLinkDeviceState_t state);

// Every Myriad X device in any state, invalid devices skipped, in the order
// depthai-core returns them. Errors of depthai-core reach the caller.
std::vector<dai::DeviceInfo> enumerateCameras();

// How often a lookup enumerates at most; an enumeration that takes longer
// is followed by the next one at once (never two at a time).
constexpr std::chrono::milliseconds kLookupPoll{10};

// Polls until a device in `state` whose MX id equals `mxid` exactly
// appears, or the timeout (truncated to whole milliseconds) passes. An
// empty id never matches and returns at once. On success the whole record
// is copied into `found`; otherwise `found` is untouched. Enumeration
// errors reach the caller. Runs on the caller's thread.
bool findDeviceInState(XLinkDeviceState_t state, const std::string& mxid, dai::DeviceInfo& found,
                       double timeoutSeconds);

// As findDeviceInState; with `endWhenListedOtherwise`, a camera listed
// with the id in another state ends the lookup at once (it is there, just
// not in the state looked for: waiting would change nothing); `found` then
// holds the camera as listed. A `freshListing` (an enumeration the caller
// made just before) is taken as the lookup's first enumeration.
enum class LookupResult { Found, NotFound, ListedInAnotherState };
LookupResult lookUpDevice(XLinkDeviceState_t state, const std::string& mxid, dai::DeviceInfo& found,
                          double timeoutSeconds, bool endWhenListedOtherwise,
                          const std::vector<dai::DeviceInfo>* freshListing = nullptr);

// A camera closed by this process resets and comes back (through its flash
// boot, for a stock camera in camera mode again) about a second later.
// noteCameraClosed remembers when; waitForReturnAfterClose, for an id closed
// less than kReturnAfterCloseSeconds ago, polls (as the lookup) until the camera is
// listed again in a state the open sequence can walk (booted only when the
// stock-firmware probe recognises it), and returns whether it came back (with
// the enumeration that showed it in `listing`, when given). For
// any other id it returns false at once, without enumerating. Both are
// thread-safe (a process-wide table under its own lock, never held while
// enumerating); enumeration errors reach the caller.
constexpr double kReturnAfterCloseSeconds = 10.0;
void noteCameraClosed(const std::string& mxid);
// Frees the table of closed cameras at unload, once no close runs any more
// (an unloaded library must leave nothing of its own behind).
void releaseClosedCameras();
bool waitForReturnAfterClose(const std::string& mxid, std::vector<dai::DeviceInfo>* listing = nullptr);
// The ids noted closed less than kReturnAfterCloseSeconds ago.
std::vector<std::string> recentlyClosedCameras();

// Whether the listing shows `device` as openable: a state of the table,
// booted only when this process keeps it warm or the stock-firmware probe
// recognises it, and no close of it running. Probes USB for a booted camera.
bool listedOpenable(const dai::DeviceInfo& device);

// The camera an open without an id takes: the first listed that can be
// opened, after waiting (as an open of its id would) for the cameras this
// process closed moments ago to come back. "" with `refusal` empty when no
// camera is listed (depthai-core then chooses); "" with the refusal text when
// cameras are listed but none can be opened. Enumeration errors reach the
// caller. Runs on the open's thread.
std::string firstOpenableCamera(std::string& refusal);

}  // namespace lirra

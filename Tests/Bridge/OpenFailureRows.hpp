// The failure rows of the open sequence: one camera, the id the host
// opens, and what the open must end in. SessionTest checks each row's
// outcome and texts; FaultMatrixTest repeats them all and compares the
// process's threads, descriptors and heap before and after.
#pragma once

#include "SimFixture.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace lirra::test {

struct RefusalRow {
    const char* what;
    std::string cameraJson;
    std::string openId;
    bool opens;
    std::string lastError;
    std::string logLine;           // a line that must be in the log ("" for none)
    std::string scenarioTop = "";  // extra scenario-level fields
    bool waitsOutABound = false;   // takes one of the library's lookup or request bounds (10-25 s)
};

inline void PrintTo(const RefusalRow& row, std::ostream* out) {
    *out << row.what;
}

inline const std::vector<RefusalRow>& openFailureRows() {
    static const std::string kId = "14442C10D13EABCE00";
    static const std::vector<RefusalRow> rows = {
        // Booted by a process that holds it: refused at once.
        RefusalRow{"booted and held by another process", camera(kId, "booted"), kId, false,
                   "camera " + kId + " is in use by another process",
                   "camera " + kId + " is in use by another process"},
        RefusalRow{"unknown id", camera(kId, "unbooted"), "NOPE", false, "device not found: NOPE", ""},
        RefusalRow{"letter case differs", camera("14442C10D13EABCE00", "unbooted"), "14442c10d13eabce00", false,
                   "device not found: 14442c10d13eabce00", ""},
        RefusalRow{"upload fails", camera(kId, "unbooted", R"("faults":{"uploadFails":"X_LINK_ERROR during upload"})"),
                   kId, false, "X_LINK_ERROR during upload",
                   "target: mxid " + kId + " \xC2\xB7 resetting VPU, uploading firmware over XLink"},
        RefusalRow{
            "jump packet reported as failed",
            camera(kId, "camera-mode", R"("faults":{"jumpFails":"Couldn't boot device to bootloader - X_LINK_ERROR"})"),
            kId, true, "", "bootBootloader returned: Couldn't boot device to bootloader - X_LINK_ERROR"},
        RefusalRow{"ROM boot request fails, camera still available in its bootloader",
                   camera(kId, "camera-mode", R"("faults":{"romBootFails":"Error trying to connect to device"})"), kId,
                   true, "USB ROM boot failed: Error trying to connect to device",
                   "target: mxid " + kId + " \xC2\xB7 resetting VPU, uploading firmware over XLink"},
        RefusalRow{"never reaches the bootloader", camera(kId, "camera-mode", R"("faults":{"staysInCameraMode":true})"),
                   kId, false,
                   "device not found: " + kId + " (camera never reached the bootloader after the jump packet)",
                   "first-generation R5 in camera mode - walking it to the ROM bootloader", "", true},
        // The ignored request would block for ever; the bound closes the
        // bootloader connection and the search by id opens the camera.
        RefusalRow{"never leaves the bootloader, opened by id",
                   camera(kId, "camera-mode", R"("faults":{"staysInBootloader":true})"), kId, true,
                   "USB ROM boot failed: the camera ignored the request and stayed in its bootloader for 10 s",
                   "target: mxid " + kId + " \xC2\xB7 resetting VPU, uploading firmware over XLink", "", true},
        RefusalRow{"without bundled firmware the boot fails", camera(kId, "unbooted"), kId, false,
                   "Failed to find device after booting, error message: X_LINK_DEVICE_NOT_FOUND", "",
                   R"("embeddedFirmwareMissing":true)"},
        RefusalRow{"pipeline cannot be serialised", camera(kId, "unbooted"), kId, false,
                   "Couldn't serialize pipeline: node properties could not be encoded", "",
                   R"("pipelineSerializationFails":true)"},
        RefusalRow{"no permission to open the camera",
                   camera(kId, "unbooted", R"("status":"insufficient-permissions")"), kId, false,
                   "device not found: " + kId, ""},
        RefusalRow{"comes back under another id",
                   camera(kId, "camera-mode", R"("faults":{"returnsAs":"FFFFFFFFFFFFFFFF00"})"), kId, false,
                   "device not found: " + kId +
                       " (camera did not re-enumerate with its selected id; refusing to upload firmware to an "
                       "unidentified device)",
                   "bootloader reached - requesting USB ROM boot", "", true},
    };
    return rows;
}

}  // namespace lirra::test

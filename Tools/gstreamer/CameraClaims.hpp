// Which cameras this process's sources hold, by MX id.
//
// The library refuses a second open of a camera this process already has
// open with "device not found: ... refusing to reboot it", which tells a
// user of two sources on one id nothing. A source claims its camera's id
// before its boot and gives it back after its close, so the second source
// fails at once and says why. Any thread; one process-wide lock, never held
// while calling out.
#pragma once

#include <string>

namespace lirra::gst {

class CameraClaims {
public:
    // True when the id was free and is now this holder's; false when
    // another holder has it.
    static bool claim(const std::string& mxid, const void* holder);
    // Gives back every id the holder has.
    static void release(const void* holder);
    // "camera X is already open in this process (another lirrasrc streams it)"
    static std::string heldText(const std::string& mxid);
};

}  // namespace lirra::gst

/*
 * Keeps one process-wide table from camera id to the holder's address, which is only compared and
 * never dereferenced.
 */
#include "CameraClaims.hpp"

#include <map>
#include <mutex>

namespace lirra::gst {
namespace {

struct Claims {
    std::mutex mutex;
    std::map<std::string, const void*> holders;
};

Claims& claims() {
    // Never destroyed: a source may close while the process exits.
    static auto* c = new Claims;
    return *c;
}

}  // namespace

bool CameraClaims::claim(const std::string& mxid, const void* holder) {
    Claims& c = claims();
    std::lock_guard<std::mutex> lock(c.mutex);
    // emplace leaves an existing entry untouched, so a second holder cannot displace the first,
    // and a holder repeating its own claim gets true.
    const auto [it, inserted] = c.holders.emplace(mxid, holder);
    return inserted || it->second == holder;
}

void CameraClaims::release(const void* holder) {
    Claims& c = claims();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (auto it = c.holders.begin(); it != c.holders.end();)
        it = it->second == holder ? c.holders.erase(it) : std::next(it);
}

std::string CameraClaims::heldText(const std::string& mxid) {
    return "camera " + mxid + " is already open in this process (another lirrasrc streams it)";
}

}  // namespace lirra::gst

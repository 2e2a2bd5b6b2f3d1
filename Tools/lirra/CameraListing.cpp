/*
 * Wraps the library's device listing so that callers can tell a failed listing from one without
 * cameras, and picks the first entry that can be opened.
 */
#include "CameraListing.hpp"

namespace lirra::tool {
namespace {

constexpr int kListCapacity = 64;

}  // namespace

std::optional<std::vector<lirra_device_entry>> listedCameras(std::string& failure) {
    failure.clear();
    // A failing listing records a new last error; an empty bus does not.
    const std::string before = lirra_last_error();
    // Sized to full capacity first because the library fills it through a raw pointer; the resize
    // below then drops the unused entries.
    std::vector<lirra_device_entry> entries(kListCapacity);
    const int n = lirra_list_devices(entries.data(), kListCapacity);
    if (n <= 0) {
        const std::string after = lirra_last_error();
        if (!after.empty() && after != before) {
            failure = after;
            return std::nullopt;
        }
        // An empty vector is a valid result, which firstOpenableCamera turns into "no camera
        // found".
        return std::vector<lirra_device_entry>{};
    }
    entries.resize(static_cast<std::size_t>(n));
    return entries;
}

std::string firstOpenableCamera(const std::vector<lirra_device_entry>& cameras, std::string& failure) {
    failure.clear();
    for (const auto& e : cameras)
        if (e.openable) return field(e.mxid, sizeof e.mxid);
    failure = cameras.empty()
                  ? "no camera found"
                  : "no openable camera among the " + std::to_string(cameras.size()) + " listed (see 'lirra list')";
    return "";
}

}  // namespace lirra::tool

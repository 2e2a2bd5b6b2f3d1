// lirra list: the attached cameras as a table or as JSON.
#include "CommandSupport.hpp"
#include "Commands.hpp"
#include "ExitStatus.hpp"
#include "UsbNotice.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace lirra::tool {

namespace {

// The state's words; for a booted camera another process holds, also that
// (the library lists it as not openable either way).
std::string stateText(const lirra_device_entry& e) {
    const CameraState state = cameraState(e);
    std::string words = state.words;
    // The USB check stands last because it opens devices on the bus; an openable or unbooted
    // camera never gets that far.
    if (!e.openable && e.state == LIRRA_DEVICE_BOOTED && heldByAnotherProcess(field(e.mxid, sizeof e.mxid)))
        words += std::string(", ") + kInUseByAnotherProcess;
    return words;
}

}  // namespace

// Fails only when the listing itself fails; finding no camera is still kExitOk. Each path flushes
// standard output before the notice goes to stderr, so the listing comes first when both reach one
// terminal.
int runList(bool json) {
    const auto cameras = listCameras();
    if (!cameras) return kExitFailure;

    if (json) {
        // Starting from array() makes an empty listing print as [] rather than null; ordered_json
        // keeps the keys in the order written below.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& e : *cameras) {
            const CameraState state = cameraState(e);
            out.push_back({{"mxid", field(e.mxid, sizeof e.mxid)},
                           {"name", field(e.name, sizeof e.name)},
                           {"state", state.key},
                           {"state_code", state.code},
                           {"state_text", stateText(e)},
                           {"openable", e.openable}});
        }
        std::printf("%s\n", out.dump(2).c_str());
        std::fflush(stdout);
        reportUnlistedCameras(static_cast<int>(cameras->size()), stderr);
        return kExitOk;
    }

    if (cameras->empty()) {
        std::printf("No cameras found.\n");
        std::fflush(stdout);
        reportUnlistedCameras(0, stderr);
        return kExitOk;
    }
    // The header is a row like the others, so its words count towards the column widths.
    std::vector<std::vector<std::string>> rows = {{"MX ID", "NAME", "STATE", "OPENABLE"}};
    for (const auto& e : *cameras)
        rows.push_back(
            {field(e.mxid, sizeof e.mxid), field(e.name, sizeof e.name), stateText(e), e.openable ? "yes" : "no"});
    // One width per column: a column added to the rows needs this 4 raised, or the loop below
    // writes past the end.
    std::vector<std::size_t> widths(4, 0);
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // Pads to the widest cell plus two spaces: with a widest id of 10 characters, "MX ID"
            // (5) gets 10 - 5 + 2 = 7. The last column gets none, so lines have no trailing
            // blanks.
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    reportUnlistedCameras(static_cast<int>(cameras->size()), stderr);
    return kExitOk;
}

}  // namespace lirra::tool

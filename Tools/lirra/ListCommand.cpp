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

// Both output forms share one pattern: the list goes to stdout, and the notice about unlisted
// cameras goes to stderr, so a script reading the JSON gets nothing else mixed in.
int runList(bool json) {
    const auto cameras = listCameras();
    // No result at all is a failure, unlike a result with zero cameras, which ends with kExitOk.
    if (!cameras) return kExitFailure;

    if (json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& e : *cameras) {
            const CameraState state = cameraState(e);
            out.push_back({{"mxid", field(e.mxid, sizeof e.mxid)},
                           {"name", field(e.name, sizeof e.name)},
                           {"state", state.key},
                           {"state_code", state.code},
                           {"state_text", state.words},
                           {"openable", e.openable}});
        }
        // With no cameras this prints [], so scripts can parse the output in that case too.
        std::printf("%s\n", out.dump(2).c_str());
        // Flushed first so that the list comes before the notice when both streams go to the same
        // place.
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
    std::vector<std::vector<std::string>> rows = {{"MX ID", "NAME", "STATE", "OPENABLE"}};
    for (const auto& e : *cameras)
        rows.push_back({field(e.mxid, sizeof e.mxid), field(e.name, sizeof e.name), cameraState(e).words,
                        e.openable ? "yes" : "no"});
    // The header is row 0 and counts towards the widths, so a column is never narrower than its
    // title.
    std::vector<std::size_t> widths(4, 0);
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // Pads to the column width plus a gap of two: "NAME" in a column 6 wide gets 4 spaces.
            // The last column gets none, which avoids trailing blanks.
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    reportUnlistedCameras(static_cast<int>(cameras->size()), stderr);
    return kExitOk;
}

}  // namespace lirra::tool

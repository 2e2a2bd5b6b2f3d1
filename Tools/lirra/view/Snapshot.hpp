// The viewer's snapshot: one full-size frame as PNG bytes in memory.
//
// Speed over size: zlib's fastest level with run-length matches and the
// "Sub" filter on every row (libpng would otherwise try all five filters on
// every row), the rows deflated in bands on up to four threads at once and
// joined into one stream, so a 4K snapshot takes well under a third of a
// second. The calling thread waits for its bands.
#pragma once

#include "ImageFiles.hpp"

#include <string>

namespace lirra::tool::view {

// Throws std::runtime_error when libpng or zlib fails. `maxBands` bounds
// the threads (1: all on the calling thread).
std::string snapshotPng(const Nv12Frame& frame, unsigned maxBands = 4);

}  // namespace lirra::tool::view

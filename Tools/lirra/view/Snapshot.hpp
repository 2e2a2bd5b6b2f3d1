// The viewer's snapshot: one full-size frame as PNG bytes in memory.
//
// Speed over size: zlib fastest level, run-length matches, "Sub" filter only
// (libpng would otherwise try all five filters on every row), so a 4K
// snapshot takes a fraction of a second rather than seconds.
#pragma once

#include "ImageFiles.hpp"

#include <string>

namespace lirra::tool::view {

// Throws std::runtime_error when libpng fails.
std::string snapshotPng(const Nv12Frame& frame);

}  // namespace lirra::tool::view

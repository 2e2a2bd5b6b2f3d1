/*
 * Ranks log severities from 0 to 6, with OFF above CRITICAL.
 */
#pragma once

#include <cstdint>

namespace dai {

enum class LogLevel : std::int32_t { TRACE = 0, DEBUG, INFO, WARN, ERR, CRITICAL, OFF };

}  // namespace dai

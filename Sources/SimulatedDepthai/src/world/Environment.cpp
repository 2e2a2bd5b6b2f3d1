#include "world/Environment.hpp"

#include <cstdlib>
#include <limits>

namespace lirra::sim::detail {

std::chrono::milliseconds envDuration(const char* var, std::chrono::milliseconds unit, std::chrono::milliseconds dflt) {
    const char* v = std::getenv(var);
    if(!v) return dflt;
    char* end = nullptr;
    const long long count = std::strtoll(v, &end, 10);
    if(end == v || count < 0) return dflt;
    // Past the range of milliseconds: as long as can be said (the bus's
    // scaling clamps it further).
    const long long perUnit = unit.count() > 0 ? unit.count() : 1;
    if(count > std::numeric_limits<long long>::max() / perUnit) return std::chrono::milliseconds::max();
    return std::chrono::milliseconds(count * perUnit);
}

}  // namespace lirra::sim::detail

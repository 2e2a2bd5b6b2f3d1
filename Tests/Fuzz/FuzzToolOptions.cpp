// Fuzz target: the lirra tool's value parsers (--set NAME=VALUE, regions
// "x,y,w,h", ISP scale "N/D", orientation names). Input: one selector byte,
// then the text. A parser either returns a value within its contract or
// throws std::invalid_argument with a message for the user.
#include "Options.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 4) {
        case 0: {
            lirra_controls controls = lirra::tool::startingControls();
            lirra_controls before = controls;
            lirra::tool::applyAssignment(controls, text);
            // Exactly one field may have changed, and a switch holds 0 or 1.
            int changed = 0;
            for (const auto& control : lirra::tool::toolControls()) {
                const long long now = lirra::tool::controlValue(controls, control);
                changed += now != lirra::tool::controlValue(before, control);
                if (control.kind == lirra::tool::ControlKind::Switch) check(now == 0 || now == 1);
            }
            check(changed <= 1);
            break;
        }
        case 1: {
            const auto r = lirra::tool::parseRegion(text);
            check(std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h));
            break;
        }
        case 2: {
            const auto s = lirra::tool::parseIspScale(text);
            check(s.numerator >= 1 && s.numerator <= s.denominator);
            break;
        }
        default: {
            const int o = lirra::tool::parseOrientation(text);
            check(o >= 0 && o <= 3);
            break;
        }
        }
    } catch (const std::invalid_argument& e) {
        check(std::strlen(e.what()) > 0);
    }
    return 0;
}

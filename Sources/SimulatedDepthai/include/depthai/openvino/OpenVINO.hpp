#pragma once

#include <string>

namespace dai {

// OpenVINO toolkit versions a device firmware can be built for.
class OpenVINO {
 public:
    enum Version {
        VERSION_2020_3,
        VERSION_2020_4,
        VERSION_2021_1,
        VERSION_2021_2,
        VERSION_2021_3,
        VERSION_2021_4,
        VERSION_2022_1,
        VERSION_UNIVERSAL,
    };

    constexpr static const Version DEFAULT_VERSION = VERSION_2022_1;

    // "2022.1", "universal", ...
    static std::string getVersionName(Version version);
};

}  // namespace dai

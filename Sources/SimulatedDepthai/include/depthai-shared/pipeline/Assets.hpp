#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace dai {

// Where one named asset lies in the asset byte store.
struct AssetInternal {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t alignment = 1;
};

// Table of the assets (tuning blob, ...) that travel with a pipeline.
class Assets {
 public:
    std::unordered_map<std::string, AssetInternal> map;
};

}  // namespace dai

#include "TestSupport.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>

namespace lirra::test {

void writeInfoPlist(const std::filesystem::path& file, const std::vector<std::pair<std::string, std::string>>& strings,
                    bool binary) {
    std::filesystem::create_directories(file.parent_path());
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : strings) plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    char* bytes = nullptr;
    uint32_t length = 0;
    if (binary) {
        plist_to_bin(dict, &bytes, &length);
    } else {
        plist_to_xml(dict, &bytes, &length);
    }
    std::ofstream(file, std::ios::binary).write(bytes, length);
    std::free(bytes);
    plist_free(dict);
}

}  // namespace lirra::test

/*
 * Builds property list files for the launcher tests with libplist. One function serializes a
 * dictionary of strings as XML or binary; the other runs it in binary form, reads the file back,
 * overwrites one byte of a value with a NUL and rewrites the file.
 */
#include "TestSupport.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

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
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything reads it back.
    std::ofstream(file, std::ios::binary).write(bytes, length);
    std::free(bytes);
    plist_free(dict);
}

void writeInfoPlistWithNul(const std::filesystem::path& file,
                           const std::vector<std::pair<std::string, std::string>>& strings, const std::string& key,
                           const std::string& value, std::size_t nulAt) {
    auto all = strings;
    all.emplace_back(key, value);
    writeInfoPlist(file, all, true);
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    // A binary plist stores an ASCII string as its bytes after a length
    // marker, so the value appears verbatim exactly once.
    const auto at = bytes.find(value);
    if (at == std::string::npos || nulAt >= value.size()) throw std::logic_error("value not found in the plist");
    // Overwriting a byte, rather than inserting one, leaves the stored length and all later
    // offsets valid. For "abc", `nulAt` may be 0 to 2.
    bytes[at + nulAt] = '\0';
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace lirra::test

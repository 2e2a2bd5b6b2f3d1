// Byte vectors written as the hex dumps they were taken from:
// hexBytes("b9 20 00") → {0xb9, 0x20, 0x00}. Anything but hex digits
// separates bytes.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lirra::test {

inline std::vector<std::uint8_t> hexBytes(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::string digits;
    auto flush = [&] {
        if (!digits.empty()) out.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
        digits.clear();
    };
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) != 0)
            digits += c;
        else
            flush();
    }
    flush();
    return out;
}

inline std::string hexString(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char buffer[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02x", b);
        if (!out.empty()) out += ' ';
        out += buffer;
    }
    return out;
}

}  // namespace lirra::test

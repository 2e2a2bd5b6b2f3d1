#pragma once

#include <string>

namespace dai {

// A filesystem path as text. Converts implicitly from std::string and from
// const char*; note that the literal 0 converts through the const char*
// constructor, so an overload set that has a 'const Path&' alternative picks
// it for 0 (and constructing a string from a null pointer throws
// std::logic_error).
class Path {
 public:
    using value_type = char;
    using string_type = std::basic_string<value_type>;

    Path() = default;
    ~Path() = default;
    Path(const Path&) = default;
    Path(Path&&) = default;
    Path& operator=(const Path&) = default;
    Path& operator=(Path&&) = default;

    Path(string_type&& source) noexcept : _nativePath(std::move(source)) {}
    Path(const string_type& source) : _nativePath(source) {}
    Path(const value_type* source) : _nativePath(string_type(source)) {}

    operator string_type() const noexcept { return _nativePath; }
    const string_type& native() const noexcept { return _nativePath; }
    std::string string() const { return _nativePath; }
    std::string u8string() const { return _nativePath; }
    bool empty() const noexcept { return _nativePath.empty(); }

 private:
    string_type _nativePath;
};

}  // namespace dai

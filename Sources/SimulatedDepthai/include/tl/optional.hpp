// The optional type used by the device library's public structures. This
// build maps it onto std::optional, which offers the same interface for the
// members the structures use (has_value, value, value_or, operator*).
#pragma once

#include <optional>

namespace tl {

template <class T>
using optional = std::optional<T>;
using std::nullopt;
using std::nullopt_t;

}  // namespace tl

#pragma once
// The range rule of integer fields, shared by the reader over text and the
// readers of held values.

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "kel/json/reader.hpp"

namespace kel::json {

// A number with a fraction or an exponent is the wrong type; an integer
// outside T's range the wrong value.
template <class T>
std::expected<void, std::string> integer_from(const Number& n, T& out, std::string_view expected) {
  if (n.kind == Number::Kind::floating) {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", n.describe(), expected));
  }
  if (n.kind == Number::Kind::unsigned_int && n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
    out = static_cast<T>(n.u);
    return {};
  }
  if constexpr (std::is_signed_v<T>) {
    if (n.kind == Number::Kind::signed_int && n.i >= std::numeric_limits<T>::min()) {
      out = static_cast<T>(n.i);
      return {};
    }
  }
  return std::unexpected(fmt::format("invalid value: {}, expected {}", n.describe(), expected));
}

}  // namespace kel::json

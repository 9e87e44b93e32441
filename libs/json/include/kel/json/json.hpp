#pragma once
// Reading a whole input as one value, and the two written forms.

#include <expected>
#include <string>
#include <string_view>

#include "kel/json/codec.hpp"
#include "kel/json/reader.hpp"
#include "kel/json/record.hpp"
#include "kel/json/variant.hpp"

namespace kel::json {

// No blank and no line break anywhere.
std::string write_compact(const Value& v);
// Two-space indent, one key or element per line, ": " after keys, "{}" and "[]" when empty.
std::string write_pretty(const Value& v);

namespace detail {
template <class T>
std::expected<T, Error> read_whole(Reader& r) {
  T value{};
  if (!Codec<T>::read(r, value) || !r.end_input()) return std::unexpected(r.error());
  return value;
}
}  // namespace detail

// Reads exactly one value of type T; only white space may follow it.
template <class T>
std::expected<T, Error> read_json(std::string_view input) {
  Reader r(input);
  return detail::read_whole<T>(r);
}

// Reads an already-parsed value as T, with the messages of reading values
// (see Reader::Source): no position, and "invalid length N, expected fewer
// elements in array" for a list longer than T takes.
template <class T>
std::expected<T, Error> read_value(const Value& value) {
  const std::string text = write_compact(value);
  Reader r(text, Reader::Source::value);
  return detail::read_whole<T>(r);
}

template <class T>
Value to_value(const T& v) {
  Value out;
  Codec<T>::write(v, out);
  return out;
}

template <class T>
std::string to_compact(const T& v) {
  return write_compact(to_value(v));
}
template <class T>
std::string to_pretty(const T& v) {
  return write_pretty(to_value(v));
}

}  // namespace kel::json

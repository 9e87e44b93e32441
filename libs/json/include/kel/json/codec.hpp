#pragma once
// Codec<T>: how one type is read from and written to JSON.
//
//   static bool read(Reader& r, T& out);        // false: the error is in r
//   static void write(const T& value, Value& out);
//   static HeldResult read_held(const Value& v, T& out);
//
// read_held reads a value already parsed: only the field types of a tagged
// variant that is read need it (variant.hpp). A type that is only written
// has no read.
//
// Scalars, strings, lists, optionals, maps and paths are here; records get
// theirs from record.hpp. Special types (enumerations, digests) specialise
// Codec themselves with the Reader's primitives.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kel/json/held.hpp"
#include "kel/json/object_builder.hpp"
#include "kel/json/reader.hpp"

namespace kel::json {

template <class T, class Enable = void>
struct Codec;

// The answer of a request with no content: only null is accepted.
struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static HeldResult read_held(const Value& v, std::string& out) { return read_held_string(v, out); }
  static void write(const std::string& v, Value& out) { out = v; }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(bool v, Value& out) { out = v; }
};

template <>
struct Codec<std::int64_t> {
  static bool read(Reader& r, std::int64_t& out) { return r.read_i64(out); }
  static void write(std::int64_t v, Value& out) { out = v; }
};

template <>
struct Codec<std::uint64_t> {
  static bool read(Reader& r, std::uint64_t& out) { return r.read_u64(out); }
  static void write(std::uint64_t v, Value& out) { out = v; }
};

template <>
struct Codec<std::uint32_t> {
  static bool read(Reader& r, std::uint32_t& out) { return r.read_u32(out); }
  static HeldResult read_held(const Value& v, std::uint32_t& out) { return read_held_u32(v, out); }
  static void write(std::uint32_t v, Value& out) { out = v; }
};

// Written only: no record reads one.
template <>
struct Codec<std::int32_t> {
  static void write(std::int32_t v, Value& out) { out = v; }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) { return r.read_f64(out); }
  // JSON has no number for NaN or an infinity.
  static void write(double v, Value& out) {
    if (std::isfinite(v)) {
      out = v;
    } else {
      out = nullptr;
    }
  }
};

template <>
struct Codec<Unit> {
  static bool read(Reader& r, Unit&) { return r.read_unit(); }
  static void write(const Unit&, Value& out) { out = nullptr; }
};

// Any JSON value, kept as it is.
template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out) { return r.read_any(out); }
  static void write(const Value& v, Value& out) { out = v; }
};

template <>
struct Codec<std::filesystem::path> {
  static bool read(Reader& r, std::filesystem::path& out) {
    std::string s;
    if (!r.read_string(s, "path string")) return false;
    out = std::filesystem::path(std::move(s));
    return true;
  }
  static void write(const std::filesystem::path& v, Value& out) { out = v.string(); }
};

// A list: every element read with the element's codec, in order.
template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    auto c = r.peek_ws();
    if (!c) return r.fail_peek("EOF while parsing a value");
    if (*c != '[') return r.invalid_type("a sequence");
    if (!r.enter()) return false;
    std::vector<T> items;
    Reader::SeqState st;
    bool has = false;
    while (r.seq_has_next(st, has) && has) {
      T item{};
      if (!Codec<T>::read(r, item)) return false;
      items.push_back(std::move(item));
    }
    if (r.failed()) return false;
    r.leave();
    if (!r.end_seq(st)) return false;
    out = std::move(items);
    return true;
  }
  static void write(const std::vector<T>& v, Value& out) {
    out = Value::array();
    for (const auto& item : v) {
      Value element;
      Codec<T>::write(item, element);
      out.push_back(std::move(element));
    }
  }
};

// null gives none; any other value is read as T.
template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    auto c = r.peek_ws();
    if (c && *c == 'n') {
      if (!r.read_null_literal()) return false;
      out.reset();
      return true;
    }
    T value{};
    if (!Codec<T>::read(r, value)) return false;
    out = std::move(value);
    return true;
  }
  static void write(const std::optional<T>& v, Value& out) {
    if (v) {
      Codec<T>::write(*v, out);
    } else {
      out = nullptr;
    }
  }
};

// A map with text keys: a later duplicate key replaces the earlier value.
template <class V>
struct Codec<std::map<std::string, V>> {
  static bool read(Reader& r, std::map<std::string, V>& out) {
    auto c = r.peek_ws();
    if (!c) return r.fail_peek("EOF while parsing a value");
    if (*c != '{') return r.invalid_type("a map");
    if (!r.enter()) return false;
    std::map<std::string, V> items;
    Reader::MapState st;
    bool has = false;
    std::string key;
    while (r.map_next_key(st, key, has) && has) {
      V value{};
      if (!r.map_colon() || !Codec<V>::read(r, value)) return false;
      items.insert_or_assign(key, std::move(value));
    }
    if (r.failed()) return false;
    r.leave();
    if (!r.end_map()) return false;
    out = std::move(items);
    return true;
  }
  static void write(const std::map<std::string, V>& v, Value& out) {
    ObjectBuilder members;
    for (const auto& [key, value] : v) {
      Value element;
      Codec<V>::write(value, element);
      members.set(key, std::move(element));
    }
    out = std::move(members).take();
  }
};

// A pair is a JSON array of exactly two values.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static bool read(Reader& r, std::pair<A, B>& out) {
    auto c = r.peek_ws();
    if (!c) return r.fail_peek("EOF while parsing a value");
    if (*c != '[') return r.invalid_type("a tuple of size 2");
    if (!r.enter()) return false;
    std::pair<A, B> value{};
    Reader::SeqState st;
    bool has = false;
    if (!r.seq_has_next(st, has)) return false;
    if (!has) return r.end_seq(st) && r.fail_invalid_length(0, "a tuple of size 2");
    if (!Codec<A>::read(r, value.first) || !r.seq_has_next(st, has)) return false;
    if (!has) return r.end_seq(st) && r.fail_invalid_length(1, "a tuple of size 2");
    if (!Codec<B>::read(r, value.second)) return false;
    r.leave();
    if (!r.end_seq(st)) return false;
    out = std::move(value);
    return true;
  }
  static void write(const std::pair<A, B>& v, Value& out) {
    Value a, b;
    Codec<A>::write(v.first, a);
    Codec<B>::write(v.second, b);
    out = Value::array({std::move(a), std::move(b)});
  }
};

}  // namespace kel::json

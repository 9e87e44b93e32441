#pragma once
// Records declared once as a table of fields, read and written by one set of
// rules:
//
//   struct User { std::int64_t id; std::string username; bool is_admin = false; };
//   template <> struct kel::json::Record<User> {
//     static constexpr std::string_view name = "User";
//     static constexpr auto fields = std::tuple{
//         required("id", &User::id),
//         required("username", &User::username),
//         defaulted("is_admin", &User::is_admin),
//     };
//   };
//
// Presence: `required` (absent fails with "missing field"), `defaulted`
// (absent takes the member's initial value; null still fails), `optional`
// (member is std::optional; absent or null is none). Writing keeps the
// declaration order; `.omit_if_none()` leaves out an optional field that is
// none, `.omit_if_default()` a field that holds its type's empty value.
// `flattened` (variant.hpp) puts a tagged variant's keys into the record's
// own object.
//
// A record is read from a JSON object (unknown keys skipped, duplicate keys
// refused) or from a JSON array holding the values in declaration order.
// Optional members of Record<T>:
//   name         — needed by records that are read on their own;
//   object_text  — overrides "struct {name}" in the reader's messages;
//   array_text   — overrides "struct {name} with N elements";
//   array_form   — false when only the object form is accepted (always so
//                  for a record with a flattened variant: its keys need names).

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kel/json/codec.hpp"

namespace kel::json {

enum class Presence { required, defaulted, optional, flattened };
enum class Omit { never, if_none, if_default };

template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view key;
  M T::*member;
  Presence presence;
  Omit omit = Omit::never;

  constexpr Field omit_if_none() const {
    Field f = *this;
    f.omit = Omit::if_none;
    return f;
  }
  constexpr Field omit_if_default() const {
    Field f = *this;
    f.omit = Omit::if_default;
    return f;
  }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, Presence::required};
}
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, Presence::defaulted};
}
template <class T, class M>
constexpr Field<T, M> optional(std::string_view key, M T::*member) {
  static_assert(is_optional<M>::value, "an optional field needs a std::optional member");
  return {key, member, Presence::optional};
}

template <class T>
struct Record;

template <class T>
concept IsRecord = requires { Record<T>::fields; };

namespace detail {

// The members of an object that a flattened variant reads, held in document
// order until the object has ended.
struct HeldMember {
  std::string key;
  Value value;
};
using HeldMembers = std::vector<HeldMember>;

// Reads and writes a flattened variant (variant.hpp).
template <class V>
struct VariantIo;

template <class T>
std::string object_text() {
  if constexpr (requires { Record<T>::object_text; }) {
    return std::string(Record<T>::object_text);
  } else {
    return fmt::format("struct {}", Record<T>::name);
  }
}

template <class T>
std::string array_text() {
  if constexpr (requires { Record<T>::array_text; }) {
    return std::string(Record<T>::array_text);
  } else {
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
    return fmt::format("struct {} with {} element{}", Record<T>::name, n, n == 1 ? "" : "s");
  }
}

template <class T, std::size_t... I>
constexpr std::size_t count_flattened(std::index_sequence<I...>) {
  return (std::size_t{0} + ... + (std::get<I>(Record<T>::fields).presence == Presence::flattened ? 1 : 0));
}

template <class T>
struct RecordIo {
  static constexpr const auto& fields = Record<T>::fields;
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
  using Seq = std::make_index_sequence<N>;

  template <std::size_t I>
  static constexpr bool is_flattened() {
    return std::get<I>(fields).presence == Presence::flattened;
  }
  static constexpr std::size_t flattened_count = count_flattened<T>(Seq{});
  static_assert(flattened_count <= 1, "a record flattens at most one variant");

  static constexpr bool has_array_form() {
    if constexpr (flattened_count > 0) {
      return false;
    } else if constexpr (requires { Record<T>::array_form; }) {
      return Record<T>::array_form;
    } else {
      return true;
    }
  }

  template <std::size_t I>
  static bool read_field(Reader& r, T& out) {
    const auto& f = std::get<I>(fields);
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    if constexpr (is_flattened<I>()) {
      return false;  // has no key of its own
    } else {
      return Codec<M>::read(r, out.*(f.member));
    }
  }

  template <std::size_t... I>
  static bool read_at(std::size_t index, Reader& r, T& out, std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == I ? (ok = read_field<I>(r, out), true) : false) || ...);
    return ok;
  }

  template <std::size_t... I>
  static std::optional<std::size_t> find([[maybe_unused]] std::string_view key, std::index_sequence<I...>) {
    std::optional<std::size_t> found;
    (void)((!is_flattened<I>() && std::get<I>(fields).key == key ? (found = I, true) : false) || ...);
    return found;
  }

  template <std::size_t I>
  using member_io = VariantIo<typename std::remove_cvref_t<decltype(std::get<I>(fields))>::member_type>;

  // Whether the flattened variant reads this key (the record's own keys
  // have been tried first).
  template <std::size_t I>
  static bool flattened_reads_at(std::string_view key) {
    if constexpr (is_flattened<I>()) {
      return member_io<I>::reads_key(key);
    } else {
      return false;
    }
  }
  template <std::size_t... I>
  static bool flattened_reads(std::string_view key, std::index_sequence<I...>) {
    return (flattened_reads_at<I>(key) || ...);
  }

  template <std::size_t I>
  static bool read_flattened_at(Reader& r, const HeldMembers& held, T& out) {
    if constexpr (is_flattened<I>()) {
      return member_io<I>::read_held(r, held, out.*(std::get<I>(fields).member));
    } else {
      return true;
    }
  }
  template <std::size_t... I>
  static bool read_flattened(Reader& r, const HeldMembers& held, T& out, std::index_sequence<I...>) {
    return (read_flattened_at<I>(r, held, out) && ...);
  }

  template <std::size_t I>
  static void reset_optional(T& out) {
    const auto& f = std::get<I>(fields);
    if constexpr (is_optional<typename std::remove_cvref_t<decltype(f)>::member_type>::value) {
      out.*(f.member) = std::nullopt;
    }
  }

  // After the object ends: the first absent required field fails; absent
  // optional fields are none; absent defaulted fields keep their default.
  // A flattened variant is read after these, from its held members.
  template <std::size_t... I>
  static bool check_absent([[maybe_unused]] Reader& r, [[maybe_unused]] T& out,
                           [[maybe_unused]] const std::array<bool, N>& seen, std::index_sequence<I...>) {
    bool ok = true;
    (void)((seen[I] || is_flattened<I>() ? true
                    : (std::get<I>(fields).presence == Presence::required
                           ? (ok = r.fail_missing_field(std::get<I>(fields).key), false)
                           : (reset_optional<I>(out), true))) &&
           ...);
    return ok;
  }

  static bool read_object(Reader& r, T& out) {
    if (!r.enter()) return false;
    std::array<bool, N> seen{};
    HeldMembers held;
    Reader::MapState st;
    bool has = false;
    std::string key;
    while (r.map_next_key(st, key, has) && has) {
      auto index = find(key, Seq{});
      if (!index) {
        if constexpr (flattened_count > 0) {
          if (flattened_reads(key, Seq{})) {
            Value value;
            if (!r.map_colon() || !r.read_any(value)) return false;
            held.push_back({std::move(key), std::move(value)});
            continue;
          }
        }
        // Skipped unbuilt: an unknown key costs no memory.
        if (!r.map_colon() || !r.skip_value()) return false;
        continue;
      }
      if (seen[*index]) {
        r.peek_ws();
        return r.fail_duplicate_field(key);
      }
      seen[*index] = true;
      if (!r.map_colon() || !read_at(*index, r, out, Seq{})) return false;
    }
    if (r.failed()) return false;
    r.leave();
    if (!r.end_map()) return false;
    if (!check_absent(r, out, seen, Seq{})) return false;
    return read_flattened(r, held, out, Seq{});
  }

  template <std::size_t I>
  static bool read_element(Reader& r, T& out, Reader::SeqState& st) {
    bool has = false;
    if (!r.seq_has_next(st, has)) return false;
    if (has) return read_field<I>(r, out);
    if (std::get<I>(fields).presence == Presence::required) {
      if (!r.end_seq(st)) return false;
      return r.fail_invalid_length(I, array_text<T>());
    }
    reset_optional<I>(out);
    return true;
  }

  template <std::size_t... I>
  static bool read_elements(Reader& r, T& out, Reader::SeqState& st, std::index_sequence<I...>) {
    return (read_element<I>(r, out, st) && ...);
  }

  static bool read_array(Reader& r, T& out) {
    if (!r.enter()) return false;
    Reader::SeqState st;
    if (!read_elements(r, out, st, Seq{})) return false;
    r.leave();
    return r.end_seq(st);
  }

  static bool read(Reader& r, T& out) {
    auto c = r.peek_ws();
    if (!c) return r.fail_peek("EOF while parsing a value");
    T value{};
    bool ok = false;
    if (*c == '{') {
      ok = read_object(r, value);
    } else if constexpr (has_array_form()) {
      if (*c != '[') return r.invalid_type(object_text<T>());
      ok = read_array(r, value);
    } else {
      return r.invalid_type(object_text<T>());
    }
    if (!ok) return false;
    out = std::move(value);  // nothing of a failed read survives
    return true;
  }

  template <std::size_t I>
  static void write_field(const T& v, Value& out) {
    const auto& f = std::get<I>(fields);
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    const M& value = v.*(f.member);
    if constexpr (is_flattened<I>()) {
      VariantIo<M>::write_members(value, out);
    } else {
      if constexpr (is_optional<M>::value) {
        if (f.omit == Omit::if_none && !value) return;
      }
      if constexpr (std::get<I>(fields).omit == Omit::if_default) {
        if (value == M{}) return;
      }
      Value element;
      Codec<M>::write(value, element);
      out[std::string(f.key)] = std::move(element);
    }
  }

  template <std::size_t... I>
  static void write_all([[maybe_unused]] const T& v, [[maybe_unused]] Value& out, std::index_sequence<I...>) {
    (write_field<I>(v, out), ...);
  }

  static void write(const T& v, Value& out) {
    out = Value::object();
    write_all(v, out, Seq{});
  }
};

}  // namespace detail

template <IsRecord T>
struct Codec<T> {
  static bool read(Reader& r, T& out) { return detail::RecordIo<T>::read(r, out); }
  static void write(const T& v, Value& out) { detail::RecordIo<T>::write(v, out); }
};

}  // namespace kel::json

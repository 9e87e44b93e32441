#pragma once
// Internally tagged variants: a std::variant whose JSON names the alternative
// under a tag key, with the alternative's own fields beside the tag. Declared
// once, next to a field table for each alternative:
//
//   using Source = std::variant<BlobSource, PatchSource>;
//   template <> struct kel::json::Variant<Source> {
//     static constexpr std::string_view tag = "kind";
//     static constexpr std::array<std::string_view, 2> names = {"blob", "patch"};
//   };
//   template <> struct kel::json::Record<BlobSource> {
//     static constexpr auto fields = std::tuple{required("enc", &BlobSource::enc)};
//   };
//
// `names` are the tag's values in the order of the variant's alternatives.
// A record holds the variant as `flattened(&Item::source)`: the tag and the
// alternative's fields stand in the record's own object and are written at
// the flattened field's place, the tag first.
//
// Reading: the tag and the alternatives' keys may stand anywhere in the
// object. Members with those keys are held, in document order, until the
// object ends; other unknown keys are skipped as usual. After the record's own
// fields have been checked:
//   1. the first tag decides: one of `names`, or the alternative's index; a
//      later tag is a duplicate field, no tag a missing field;
//   2. the alternative's fields are read from the held members in document
//      order (a duplicate is refused, the other alternatives' keys are
//      ignored), then the first absent required one is a missing field.
// These errors are placed where the object ended. The alternatives' field
// types need a `read_held` in their Codec (held.hpp) when the variant is read.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kel/json/held.hpp"
#include "kel/json/record.hpp"

namespace kel::json {

template <class V>
struct Variant;

template <class V>
concept IsVariant = requires {
  Variant<V>::tag;
  Variant<V>::names;
};

template <class T, class M>
constexpr Field<T, M> flattened(M T::*member) {
  static_assert(IsVariant<M>, "only a tagged variant is flattened");
  return {"", member, Presence::flattened};
}

namespace detail {

// One alternative's fields, read from held members.
template <class A>
struct AlternativeIo {
  using Io = RecordIo<A>;
  static_assert(Io::flattened_count == 0, "an alternative holds no flattened variant");

  template <std::size_t I>
  static bool read_field(Reader& r, const Value& held, A& out) {
    const auto& f = std::get<I>(Io::fields);
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    auto read = Codec<M>::read_held(held, out.*(f.member));
    if (!read) return r.fail(std::move(read.error()));
    return true;
  }

  template <std::size_t... I>
  static bool read_at(std::size_t index, Reader& r, const Value& held, A& out, std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == I ? (ok = read_field<I>(r, held, out), true) : false) || ...);
    return ok;
  }

  static bool reads_key(std::string_view key) { return Io::find(key, typename Io::Seq{}).has_value(); }

  static bool read(Reader& r, const HeldMembers& held, std::string_view tag, A& out) {
    std::array<bool, Io::N> seen{};
    for (const auto& member : held) {
      if (member.key == tag) continue;
      auto index = Io::find(member.key, typename Io::Seq{});
      if (!index) continue;  // a key of another alternative
      if (seen[*index]) return r.fail_duplicate_field(member.key);
      seen[*index] = true;
      if (!read_at(*index, r, member.value, out, typename Io::Seq{})) return false;
    }
    return Io::check_absent(r, out, seen, typename Io::Seq{});
  }
};

template <class... A>
struct VariantIo<std::variant<A...>> {
  using V = std::variant<A...>;
  using Table = Variant<V>;
  static_assert(Table::names.size() == sizeof...(A), "one name for each alternative");

  static bool reads_key(std::string_view key) {
    return key == Table::tag || (AlternativeIo<A>::reads_key(key) || ...);
  }

  template <std::size_t J>
  static bool read_alternative(Reader& r, const HeldMembers& held, V& out) {
    std::variant_alternative_t<J, V> value{};
    if (!AlternativeIo<std::variant_alternative_t<J, V>>::read(r, held, Table::tag, value)) return false;
    out.template emplace<J>(std::move(value));
    return true;
  }

  template <std::size_t... J>
  static bool read_alternative_at(std::size_t index, Reader& r, const HeldMembers& held, V& out,
                                  std::index_sequence<J...>) {
    bool ok = false;
    (void)((index == J ? (ok = read_alternative<J>(r, held, out), true) : false) || ...);
    return ok;
  }

  static bool read_held(Reader& r, const HeldMembers& held, V& out) {
    std::optional<std::size_t> index;
    for (const auto& member : held) {
      if (member.key != Table::tag) continue;
      if (index) return r.fail_duplicate_field(Table::tag);
      std::size_t found = 0;
      auto tag = read_held_variant_tag(member.value, Table::names, found);
      if (!tag) return r.fail(std::move(tag.error()));
      index = found;
    }
    if (!index) return r.fail_missing_field(Table::tag);
    return read_alternative_at(*index, r, held, out, std::index_sequence_for<A...>{});
  }

  static void write_members(const V& v, Value& out) {
    out[std::string(Table::tag)] = std::string(Table::names[v.index()]);
    std::visit(
        [&out](const auto& alternative) {
          using Io = RecordIo<std::remove_cvref_t<decltype(alternative)>>;
          Io::write_all(alternative, out, typename Io::Seq{});
        },
        v);
  }
};

}  // namespace detail
}  // namespace kel::json

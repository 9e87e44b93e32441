/*
 * Converts values that are already parsed into strings, u32 numbers and name indices, and hands
 * back an error text instead of raising it on a Reader. The flattened variant code passes that
 * text to Reader::fail, which adds the place where the object ended. Numbers are first put into
 * the reader's Number, so the range check and the wording come from the code that the text reader
 * uses. No state is kept between calls.
 */
#include "kel/json/held.hpp"

#include <fmt/format.h>

#include <optional>

#include "integer_range.hpp"

namespace kel::json {
namespace {

HeldResult fail(std::string message) { return std::unexpected(std::move(message)); }

HeldResult find_name(const std::string& text, std::span<const std::string_view> names, std::size_t& index) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) {
      index = i;
      return {};
    }
  }
  return fail(Reader::unknown_variant_message(text, names));
}

// Numbers in the reader's own terms, so that both readers word them alike.
std::optional<Number> number_of(const Value& v) {
  // read_any stores non-negative integers as unsigned, negative ones as signed and the rest as
  // floating, so the stored type gives back the Kind the literal had.
  switch (v.type()) {
    case Value::value_t::number_unsigned: return Number{Number::Kind::unsigned_int, v.get<std::uint64_t>(), 0, 0};
    case Value::value_t::number_integer: return Number{Number::Kind::signed_int, 0, v.get<std::int64_t>(), 0};
    case Value::value_t::number_float: return Number{Number::Kind::floating, 0, 0, v.get<double>()};
    default: return std::nullopt;
  }
}

// The value in the reader's words: "null", "integer `5`", "string \"x\"", "map", ...
std::string describe_held(const Value& v) {
  // Numbers are described first, so the number types do not reach the switch below.
  if (auto n = number_of(v)) return n->describe();
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

std::string held_invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_held(v), expected);
}

}  // namespace

HeldResult read_held_string(const Value& v, std::string& out) {
  if (!v.is_string()) return fail(held_invalid_type(v, "a string"));
  out = v.get_ref<const std::string&>();
  return {};
}

HeldResult read_held_u32(const Value& v, std::uint32_t& out) {
  // The type is settled before the range: "x" is an invalid type, 4294967296 passes here and
  // integer_from then refuses it as an invalid value.
  auto n = number_of(v);
  if (!n) return fail(held_invalid_type(v, "u32"));
  return integer_from(*n, out, "u32");
}

HeldResult read_held_unit_variant(const Value& v, std::span<const std::string_view> names, std::size_t& index) {
  if (v.is_string()) return find_name(v.get_ref<const std::string&>(), names, index);
  if (!v.is_object()) return fail(held_invalid_type(v, "string or map"));
  if (v.size() != 1) return fail("invalid value: map, expected map with a single key");
  auto member = v.begin();
  // index is written as soon as the key matches, so it may have changed even when the inner value
  // is refused afterwards.
  if (auto found = find_name(member.key(), names, index); !found) return found;
  const Value& inner = member.value();
  // An empty object counts as unit here, besides null: {"a": {}} gives the index of "a", while
  // Reader::read_unit_variant takes null alone.
  if (inner.is_null() || (inner.is_object() && inner.empty())) return {};
  return fail(held_invalid_type(inner, "unit"));
}

HeldResult read_held_variant_tag(const Value& v, std::span<const std::string_view> names, std::size_t& index) {
  if (v.is_string()) return find_name(v.get_ref<const std::string&>(), names, index);
  // An index may be stored as signed or unsigned; the sign test comes before the conversion, since
  // -1 read as uint64_t would become a huge index. With two names, 0 and 1 pass and 2 is refused;
  // negative and floating numbers fall through to the type error.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    if (n >= names.size()) {
      return fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", n, names.size()));
    }
    index = static_cast<std::size_t>(n);
    return {};
  }
  return fail(held_invalid_type(v, "variant identifier"));
}

}  // namespace kel::json

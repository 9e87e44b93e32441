#include "kel/api/plan_item.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kel {
namespace {

constexpr std::array<std::string_view, 2> kKindNames = {"blob", "patch"};
constexpr std::array<std::string_view, 2> kCompressionNames = {"zstd", "none"};
constexpr std::array<std::string_view, 2> kPatchFormatNames = {"zstd-prefix", "bsdiff"};
constexpr std::array<std::string_view, 5> kOwnKeys = {"to", "size", "stored_size", "stored_sha256", "url"};
// The keys that the tagged source reads; held until the whole object is read.
constexpr std::array<std::string_view, 5> kSourceKeys = {"kind", "enc", "from", "format", "window_log"};

using Held = std::vector<std::pair<std::string, json::Value>>;

// A held value in the reader's words, as in "invalid type: {}, expected ...".
std::string describe(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::Value::value_t::number_float: return fmt::format("floating point `{}`", json::format_f64(v.get<double>()));
    case json::Value::value_t::string: return "string " + json::debug_quote(v.get_ref<const std::string&>());
    case json::Value::value_t::array: return "sequence";
    case json::Value::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// The variant's tag: "blob"/"patch" or its index 0/1.
std::optional<std::string> read_kind(const json::Value& v, std::size_t& index) {
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
      if (kKindNames[i] == text) {
        index = i;
        return std::nullopt;
      }
    }
    return json::Reader::unknown_variant_message(text, kKindNames);
  }
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    if (n < kKindNames.size()) {
      index = static_cast<std::size_t>(n);
      return std::nullopt;
    }
    return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 2", n);
  }
  return invalid_type(v, "variant identifier");
}

// A unit enumeration held as a value: its name, or {"name": null} / {"name": {}}.
std::optional<std::string> read_unit_enum(const json::Value& v, std::span<const std::string_view> names,
                                          std::size_t& index) {
  auto lookup = [&](const std::string& text) -> std::optional<std::string> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        index = i;
        return std::nullopt;
      }
    }
    return json::Reader::unknown_variant_message(text, names);
  };
  if (v.is_string()) return lookup(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return std::string("invalid value: map, expected map with a single key");
    auto it = v.begin();
    if (auto err = lookup(it.key())) return err;
    const auto& inner = it.value();
    if (inner.is_null() || (inner.is_object() && inner.empty())) return std::nullopt;
    return invalid_type(inner, "unit");
  }
  return invalid_type(v, "string or map");
}

std::optional<std::string> read_held_sha256(const json::Value& v, Sha256& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  auto digest = parse_sha256(v.get_ref<const std::string&>());
  if (!digest) return fmt_sha256_error(digest.error());
  out = *digest;
  return std::nullopt;
}

std::optional<std::string> read_held_u32(const json::Value& v, std::uint32_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return fmt::format("invalid value: integer `{}`, expected u32", n);
    out = static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0) return fmt::format("invalid value: integer `{}`, expected u32", n);
    if (n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
      return fmt::format("invalid value: integer `{}`, expected u32", n);
    out = static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  return invalid_type(v, "u32");
}

// Reads the variant's members out of the held ones, in document order.
std::optional<std::string> read_source(const Held& held, std::size_t kind, Source& out) {
  if (kind == 0) {
    std::optional<Compression> enc;
    for (const auto& [key, value] : held) {
      if (key != "enc") continue;
      if (enc) return std::string("duplicate field `enc`");
      std::size_t index = 0;
      if (auto err = read_unit_enum(value, kCompressionNames, index)) return err;
      enc = static_cast<Compression>(index);
    }
    if (!enc) return std::string("missing field `enc`");
    out = BlobSource{*enc};
    return std::nullopt;
  }
  std::optional<Sha256> from;
  std::optional<PatchFormat> format;
  std::optional<std::uint32_t> window_log;
  for (const auto& [key, value] : held) {
    if (key == "from") {
      if (from) return std::string("duplicate field `from`");
      Sha256 digest;
      if (auto err = read_held_sha256(value, digest)) return err;
      from = digest;
    } else if (key == "format") {
      if (format) return std::string("duplicate field `format`");
      std::size_t index = 0;
      if (auto err = read_unit_enum(value, kPatchFormatNames, index)) return err;
      format = static_cast<PatchFormat>(index);
    } else if (key == "window_log") {
      if (window_log) return std::string("duplicate field `window_log`");
      std::uint32_t n = 0;
      if (auto err = read_held_u32(value, n)) return err;
      window_log = n;
    }
  }
  if (!from) return std::string("missing field `from`");
  if (!format) return std::string("missing field `format`");
  if (!window_log) return std::string("missing field `window_log`");
  out = PatchSource{*from, *format, *window_log};
  return std::nullopt;
}

}  // namespace

std::string_view fmt_compression(Compression c) { return kCompressionNames[static_cast<std::size_t>(c)]; }
std::string_view fmt_patch_format(PatchFormat f) { return kPatchFormatNames[static_cast<std::size_t>(f)]; }

bool read_plan_item(json::Reader& r, PlanItem& out) {
  auto c = r.peek_ws();
  if (!c) return r.fail_peek("EOF while parsing a value");
  // No array form: the source's keys need names.
  if (*c != '{') return r.invalid_type("struct PlanItem");
  if (!r.enter()) return false;

  PlanItem item;
  std::array<bool, kOwnKeys.size()> seen{};
  Held held;
  json::Reader::MapState st;
  bool has = false;
  std::string key;
  while (r.map_next_key(st, key, has) && has) {
    std::size_t own = kOwnKeys.size();
    for (std::size_t i = 0; i < kOwnKeys.size(); ++i)
      if (kOwnKeys[i] == key) own = i;
    if (own == kOwnKeys.size()) {
      // Only the source's keys are held for later; any other is skipped
      // unbuilt, so an unknown key costs no memory.
      if (std::find(kSourceKeys.begin(), kSourceKeys.end(), key) == kSourceKeys.end()) {
        if (!r.map_colon() || !r.skip_value()) return false;
        continue;
      }
      json::Value value;
      if (!r.map_colon() || !r.read_any(value)) return false;
      held.emplace_back(std::move(key), std::move(value));
      continue;
    }
    if (seen[own]) {
      r.peek_ws();
      return r.fail_duplicate_field(key);
    }
    seen[own] = true;
    if (!r.map_colon()) return false;
    bool ok = false;
    switch (own) {
      case 0: ok = read_sha256(r, item.to); break;
      case 1: ok = r.read_u64(item.size); break;
      case 2: ok = r.read_u64(item.stored_size); break;
      case 3: ok = read_sha256(r, item.stored_sha256); break;
      case 4: ok = r.read_string(item.url); break;
      default: break;
    }
    if (!ok) return false;
  }
  if (r.failed()) return false;
  r.leave();
  if (!r.end_map()) return false;
  for (std::size_t i = 0; i < kOwnKeys.size(); ++i)
    if (!seen[i]) return r.fail_missing_field(kOwnKeys[i]);

  // The tag: the first "kind" decides, a second one is refused.
  std::optional<std::size_t> kind;
  Held rest;
  for (auto& member : held) {
    if (member.first == "kind") {
      if (kind) return r.fail_duplicate_field("kind");
      std::size_t index = 0;
      if (auto err = read_kind(member.second, index)) return r.fail(std::move(*err));
      kind = index;
    } else {
      rest.push_back(std::move(member));
    }
  }
  if (!kind) return r.fail_missing_field("kind");
  if (auto err = read_source(rest, *kind, item.source)) return r.fail(std::move(*err));
  out = std::move(item);
  return true;
}

json::Value write_plan_item(const PlanItem& item) {
  json::Value out = json::Value::object();
  out["to"] = item.to.hex();
  out["size"] = item.size;
  out["stored_size"] = item.stored_size;
  out["stored_sha256"] = item.stored_sha256.hex();
  out["url"] = item.url;
  if (const auto* blob = std::get_if<BlobSource>(&item.source)) {
    out["kind"] = "blob";
    out["enc"] = std::string(fmt_compression(blob->enc));
  } else {
    const auto& patch = std::get<PatchSource>(item.source);
    out["kind"] = "patch";
    out["from"] = patch.from.hex();
    out["format"] = std::string(fmt_patch_format(patch.format));
    out["window_log"] = patch.window_log;
  }
  return out;
}

}  // namespace kel

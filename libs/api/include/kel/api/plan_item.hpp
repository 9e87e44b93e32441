#pragma once
// One downloadable object of an install plan and how it becomes a file
// content: a whole blob or a patch against a local file. The source's keys
// stand in the item's own object, told apart by "kind".

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "kel/api/sha256_json.hpp"
#include "kel/json/json.hpp"

namespace kel {

enum class Compression { zstd, none };
enum class PatchFormat { zstd_prefix, bsdiff };

std::string_view fmt_compression(Compression c);
std::string_view fmt_patch_format(PatchFormat f);
// "enc" and "format" as held values: the name, or {"name": null} / {"name": {}}.
json::HeldResult read_held_compression(const json::Value& v, Compression& out);
json::HeldResult read_held_patch_format(const json::Value& v, PatchFormat& out);

struct BlobSource {
  Compression enc{};
  friend bool operator==(const BlobSource&, const BlobSource&) = default;
};

struct PatchSource {
  Sha256 from;
  PatchFormat format{};
  std::uint32_t window_log = 0;
  friend bool operator==(const PatchSource&, const PatchSource&) = default;
};

// "kind": "blob" or "patch".
using Source = std::variant<BlobSource, PatchSource>;

struct PlanItem {
  Sha256 to;
  std::uint64_t size = 0;
  std::uint64_t stored_size = 0;
  Sha256 stored_sha256;
  std::string url;
  Source source;
  friend bool operator==(const PlanItem&, const PlanItem&) = default;
};

}  // namespace kel

template <>
struct kel::json::Codec<kel::Compression> {
  static HeldResult read_held(const Value& v, kel::Compression& out) { return kel::read_held_compression(v, out); }
  static void write(kel::Compression v, Value& out) { out = std::string(kel::fmt_compression(v)); }
};

template <>
struct kel::json::Codec<kel::PatchFormat> {
  static HeldResult read_held(const Value& v, kel::PatchFormat& out) { return kel::read_held_patch_format(v, out); }
  static void write(kel::PatchFormat v, Value& out) { out = std::string(kel::fmt_patch_format(v)); }
};

template <>
struct kel::json::Variant<kel::Source> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> names = {"blob", "patch"};
};

template <>
struct kel::json::Record<kel::BlobSource> {
  static constexpr auto fields = std::tuple{
      required("enc", &kel::BlobSource::enc),
  };
};

template <>
struct kel::json::Record<kel::PatchSource> {
  static constexpr auto fields = std::tuple{
      required("from", &kel::PatchSource::from),
      required("format", &kel::PatchSource::format),
      required("window_log", &kel::PatchSource::window_log),
  };
};

// The source's keys stand in the item's own object, written after its own.
template <>
struct kel::json::Record<kel::PlanItem> {
  static constexpr std::string_view name = "PlanItem";
  static constexpr auto fields = std::tuple{
      required("to", &kel::PlanItem::to),
      required("size", &kel::PlanItem::size),
      required("stored_size", &kel::PlanItem::stored_size),
      required("stored_sha256", &kel::PlanItem::stored_sha256),
      required("url", &kel::PlanItem::url),
      flattened(&kel::PlanItem::source),
  };
};

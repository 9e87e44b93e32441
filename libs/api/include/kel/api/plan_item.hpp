#pragma once
// One downloadable object of an install plan and how it becomes a file
// content: a whole blob or a patch against a local file. The source's keys
// stand in the item's own object, told apart by "kind".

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

bool read_plan_item(json::Reader& reader, PlanItem& out);
// The item's object with the source's keys after its own (the server's form).
json::Value write_plan_item(const PlanItem& item);

}  // namespace kel

template <>
struct kel::json::Codec<kel::PlanItem> {
  static bool read(Reader& r, kel::PlanItem& out) { return kel::read_plan_item(r, out); }
  static void write(const kel::PlanItem& v, Value& out) { out = kel::write_plan_item(v); }
};

template <>
struct kel::json::Codec<kel::Compression> {
  static void write(kel::Compression v, Value& out) { out = std::string(kel::fmt_compression(v)); }
};

template <>
struct kel::json::Codec<kel::PatchFormat> {
  static void write(kel::PatchFormat v, Value& out) { out = std::string(kel::fmt_patch_format(v)); }
};

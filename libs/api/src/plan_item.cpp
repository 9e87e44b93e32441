/*
 * Maps the compression and patch format enums to their JSON names and back. Each name table is
 * indexed by the enum's numeric value, in both directions.
 */
#include "kel/api/plan_item.hpp"

#include <array>

namespace kel {
namespace {

// The order must match the enumerators of Compression: reordering either side alone would silently
// swap the meanings.
constexpr std::array<std::string_view, 2> kCompressionNames = {"zstd", "none"};
constexpr std::array<std::string_view, 2> kPatchFormatNames = {"zstd-prefix", "bsdiff"};

}  // namespace

std::string_view fmt_compression(Compression c) { return kCompressionNames[static_cast<std::size_t>(c)]; }
std::string_view fmt_patch_format(PatchFormat f) { return kPatchFormatNames[static_cast<std::size_t>(f)]; }

// The name's position in the table becomes the enum value. An unknown name returns the reader's
// error and leaves out untouched.
json::HeldResult read_held_compression(const json::Value& v, Compression& out) {
  std::size_t index = 0;
  auto read = json::read_held_unit_variant(v, kCompressionNames, index);
  if (read) out = static_cast<Compression>(index);
  return read;
}

json::HeldResult read_held_patch_format(const json::Value& v, PatchFormat& out) {
  std::size_t index = 0;
  auto read = json::read_held_unit_variant(v, kPatchFormatNames, index);
  if (read) out = static_cast<PatchFormat>(index);
  return read;
}

}  // namespace kel

/*
 * Converts a release's platform map between JSON and std::map, for the codec in the header.
 * Reading matches each key against a table indexed by the enum's values and fills a local map,
 * which reaches the caller only after the closing brace has been read, so a failed read leaves the
 * caller's map as it was.
 */
#include "update/release.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace kel::launcher {
namespace {
// A key's index is the numeric value of its Platform: "windows-x64" at index 1 becomes
// Platform::windows_x64. The assertion stops the build if that numbering moves.
constexpr std::array<std::string_view, 2> kPlatformKeys = {"linux-x64", "windows-x64"};
static_assert(static_cast<std::size_t>(Platform::linux_x64) == 0 && static_cast<std::size_t>(Platform::windows_x64) == 1);
}  // namespace

bool read_platform_builds(json::Reader& r, std::map<Platform, LauncherBuild>& out) {
  auto c = r.peek_ws();
  if (!c) return r.fail_peek("EOF while parsing a value");
  if (*c != '{') return r.invalid_type("a map");
  if (!r.enter()) return false;
  std::map<Platform, LauncherBuild> builds;
  json::Reader::MapState st;
  bool has = false;
  std::string key;
  while (r.map_next_key(st, key, has) && has) {
    std::optional<Platform> platform;
    for (std::size_t i = 0; i < kPlatformKeys.size(); ++i)
      if (kPlatformKeys[i] == key) platform = static_cast<Platform>(i);
    // A third platform is refused rather than skipped: this launcher does not
    // read a release it cannot fully understand.
    if (!platform) return r.fail(json::Reader::unknown_variant_message(key, kPlatformKeys));
    LauncherBuild build;
    if (!r.map_colon() || !json::Codec<LauncherBuild>::read(r, build)) return false;
    builds.insert_or_assign(*platform, std::move(build));
  }
  // The loop also ends when reading a key fails, which must be told apart from the end of the
  // object.
  if (r.failed()) return false;
  r.leave();
  if (!r.end_map()) return false;
  out = std::move(builds);
  return true;
}

void write_platform_builds(const std::map<Platform, LauncherBuild>& builds, json::Value& out) {
  out = json::Value::object();
  for (const auto& [platform, build] : builds) out[std::string(fmt_platform(platform))] = json::to_value(build);
}

}  // namespace kel::launcher

/*
 * Maps platforms to their names and back by table position, and writes platform and release
 * summaries as JSON.
 */
#include "kel/api/platform.hpp"

#include <array>

namespace kel {
namespace {
// The position of a name is the numeric value of its Platform, so the two orders must agree. The
// names also appear in the request path of fetch_plan.
constexpr std::array<std::string_view, 2> kPlatformNames = {"linux-x64", "windows-x64"};
}  // namespace

std::string_view fmt_platform(Platform platform) { return kPlatformNames[static_cast<std::size_t>(platform)]; }

// out is written only after a name has matched, so a failed read leaves it as it was.
bool read_platform(json::Reader& reader, Platform& out) {
  std::size_t index = 0;
  if (!reader.read_unit_variant(kPlatformNames, index)) return false;
  out = static_cast<Platform>(index);
  return true;
}

json::Value write_platform_summary(const PlatformSummary& summary) { return json::to_value(summary); }

json::Value write_release_summary(const ReleaseSummary& release) { return json::to_value(release); }

}  // namespace kel

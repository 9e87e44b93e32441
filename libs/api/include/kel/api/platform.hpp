/*
 * Gives platforms one type throughout the API and describes releases by the platforms they were
 * built for. A Platform travels as a plain string through its Codec, while the two summary structs
 * travel as objects through their Records. A ReleaseSummary holds one PlatformSummary per listed
 * platform.
 */
#pragma once
// The platforms a build exists for, and the release records that list them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kel/json/json.hpp"

namespace kel {

// The order matters: Platform{} is the first enumerator, so members initialised that way start as
// linux_x64, even on Windows.
enum class Platform { linux_x64, windows_x64 };

#if defined(_WIN32)
inline constexpr Platform kThisPlatform = Platform::windows_x64;
#else
// Chosen whenever _WIN32 is not defined, whatever the system or processor.
inline constexpr Platform kThisPlatform = Platform::linux_x64;
#endif

// "linux-x64" or "windows-x64", for paths, bodies and messages.
std::string_view fmt_platform(Platform platform);

// A JSON string naming the platform exactly, or a one-member object
// {"linux-x64": null}; any other value fails.
bool read_platform(json::Reader& reader, Platform& out);

struct PlatformSummary {
  Platform platform{};
  std::uint64_t total_size = 0;
  std::uint64_t file_count = 0;
  friend bool operator==(const PlatformSummary&, const PlatformSummary&) = default;
};

struct ReleaseSummary {
  std::int64_t id = 0;
  std::string version;
  std::string notes;
  std::int64_t created_at = 0;
  std::vector<PlatformSummary> platforms;
  friend bool operator==(const ReleaseSummary&, const ReleaseSummary&) = default;
};

json::Value write_platform_summary(const PlatformSummary& summary);
json::Value write_release_summary(const ReleaseSummary& release);

}  // namespace kel

// Platform needs a Codec because its JSON form is a name and not an object with keys.
template <>
struct kel::json::Codec<kel::Platform> {
  static bool read(Reader& r, kel::Platform& out) { return kel::read_platform(r, out); }
  // Copies the name into an owned string, since fmt_platform returns only a view.
  static void write(kel::Platform v, Value& out) { out = std::string(kel::fmt_platform(v)); }
};

template <>
struct kel::json::Record<kel::PlatformSummary> {
  static constexpr std::string_view name = "PlatformSummary";
  static constexpr auto fields = std::tuple{
      required("platform", &kel::PlatformSummary::platform),
      required("total_size", &kel::PlatformSummary::total_size),
      required("file_count", &kel::PlatformSummary::file_count),
  };
};

template <>
struct kel::json::Record<kel::ReleaseSummary> {
  static constexpr std::string_view name = "ReleaseSummary";
  // "notes" is the one key with a fallback: a release without it reads with empty notes.
  static constexpr auto fields = std::tuple{
      required("id", &kel::ReleaseSummary::id),
      required("version", &kel::ReleaseSummary::version),
      defaulted("notes", &kel::ReleaseSummary::notes),
      required("created_at", &kel::ReleaseSummary::created_at),
      required("platforms", &kel::ReleaseSummary::platforms),
  };
};

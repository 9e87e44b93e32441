#pragma once
// The records of the launcher's signed release feed.

#include <cstdint>
#include <map>
#include <string>

#include "kel/api/platform.hpp"
#include "kel/api/sha256_json.hpp"
#include "kel/base/sha256.hpp"
#include "kel/json/json.hpp"

namespace kel::launcher {

// One platform's build of a release: the executable's address and what it must be.
struct LauncherBuild {
  std::string url;
  Sha256 sha256;
  std::uint64_t size = 0;
  friend bool operator==(const LauncherBuild&, const LauncherBuild&) = default;
};

// The release record that the feed signs.
struct LauncherRelease {
  std::string version;  // shown as written, a leading "v" included
  std::string notes;
  std::int64_t published_at = 0;  // carried along; nothing decides on it
  std::map<Platform, LauncherBuild> platforms;
  friend bool operator==(const LauncherRelease&, const LauncherRelease&) = default;
};

// The feed document: the release record's bytes in base64 and an Ed25519
// signature over those bytes (not over the base64 text), in hexadecimal.
struct SignedManifest {
  std::string payload;
  std::string signature;
};

// Reads a platform map whose keys are exactly "linux-x64" or "windows-x64";
// any other key fails the whole map, and a key given twice keeps its later build.
bool read_platform_builds(json::Reader& reader, std::map<Platform, LauncherBuild>& out);
void write_platform_builds(const std::map<Platform, LauncherBuild>& builds, json::Value& out);

}  // namespace kel::launcher

template <>
struct kel::json::Codec<std::map<kel::Platform, kel::launcher::LauncherBuild>> {
  static bool read(Reader& r, std::map<kel::Platform, kel::launcher::LauncherBuild>& out) {
    return kel::launcher::read_platform_builds(r, out);
  }
  static void write(const std::map<kel::Platform, kel::launcher::LauncherBuild>& v, Value& out) {
    kel::launcher::write_platform_builds(v, out);
  }
};

template <>
struct kel::json::Record<kel::launcher::LauncherBuild> {
  static constexpr std::string_view name = "LauncherBuild";
  static constexpr auto fields = std::tuple{
      required("url", &kel::launcher::LauncherBuild::url),
      required("sha256", &kel::launcher::LauncherBuild::sha256),
      required("size", &kel::launcher::LauncherBuild::size),
  };
};

template <>
struct kel::json::Record<kel::launcher::LauncherRelease> {
  static constexpr std::string_view name = "LauncherRelease";
  static constexpr auto fields = std::tuple{
      required("version", &kel::launcher::LauncherRelease::version),
      defaulted("notes", &kel::launcher::LauncherRelease::notes),
      required("published_at", &kel::launcher::LauncherRelease::published_at),
      required("platforms", &kel::launcher::LauncherRelease::platforms),
  };
};

template <>
struct kel::json::Record<kel::launcher::SignedManifest> {
  static constexpr std::string_view name = "SignedManifest";
  static constexpr auto fields = std::tuple{
      required("payload", &kel::launcher::SignedManifest::payload),
      required("signature", &kel::launcher::SignedManifest::signature),
  };
};

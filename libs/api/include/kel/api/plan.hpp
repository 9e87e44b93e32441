#pragma once
// The install plan request and its answer: the release's manifest for one
// platform and the objects that produce the contents a folder lacks.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kel/api/plan_item.hpp"
#include "kel/api/platform.hpp"
#include "kel/api/sha256_json.hpp"
#include "kel/json/json.hpp"

namespace kel {

// One file of a build; also the element of the install state's file list.
struct FileEntry {
  std::string path;  // "/"-separated, relative
  Sha256 sha256;
  std::uint64_t size = 0;
  bool exec = false;  // written only when true
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct PlatformManifest {
  Platform platform{};
  std::string exe;
  std::vector<std::string> args;
  std::vector<FileEntry> files;
  friend bool operator==(const PlatformManifest&, const PlatformManifest&) = default;
};

struct Plan {
  std::int64_t release_id = 0;
  std::string version;
  PlatformManifest manifest;
  std::int64_t expires_at = 0;
  std::vector<PlanItem> items;
  friend bool operator==(const Plan&, const Plan&) = default;
};

struct HaveEntry {
  std::string path;
  Sha256 sha256;
  friend bool operator==(const HaveEntry&, const HaveEntry&) = default;
};

struct PlanRequest {
  std::vector<HaveEntry> have;
  std::optional<std::uint32_t> ttl_seconds;  // left out when none
  friend bool operator==(const PlanRequest&, const PlanRequest&) = default;
};

// A JSON list of FileEntry, element by element; one bad element fails it.
bool read_file_entries(json::Reader& reader, std::vector<FileEntry>& out);
json::Value write_file_entry(const FileEntry& entry);

}  // namespace kel

template <>
struct kel::json::Record<kel::FileEntry> {
  static constexpr std::string_view name = "FileEntry";
  static constexpr auto fields = std::tuple{
      required("path", &kel::FileEntry::path),
      required("sha256", &kel::FileEntry::sha256),
      required("size", &kel::FileEntry::size),
      defaulted("exec", &kel::FileEntry::exec).omit_if_default(),
  };
};

template <>
struct kel::json::Record<kel::PlatformManifest> {
  static constexpr std::string_view name = "PlatformManifest";
  static constexpr auto fields = std::tuple{
      required("platform", &kel::PlatformManifest::platform),
      required("exe", &kel::PlatformManifest::exe),
      defaulted("args", &kel::PlatformManifest::args),
      required("files", &kel::PlatformManifest::files),
  };
};

template <>
struct kel::json::Record<kel::Plan> {
  static constexpr std::string_view name = "Plan";
  static constexpr auto fields = std::tuple{
      required("release_id", &kel::Plan::release_id),
      required("version", &kel::Plan::version),
      required("manifest", &kel::Plan::manifest),
      required("expires_at", &kel::Plan::expires_at),
      required("items", &kel::Plan::items),
  };
};

template <>
struct kel::json::Record<kel::HaveEntry> {
  static constexpr std::string_view name = "HaveEntry";
  static constexpr auto fields = std::tuple{
      required("path", &kel::HaveEntry::path),
      required("sha256", &kel::HaveEntry::sha256),
  };
};

template <>
struct kel::json::Record<kel::PlanRequest> {
  static constexpr std::string_view name = "PlanRequest";
  static constexpr auto fields = std::tuple{
      required("have", &kel::PlanRequest::have),
      optional("ttl_seconds", &kel::PlanRequest::ttl_seconds).omit_if_none(),
  };
};

#pragma once
// Relative paths from outside (manifests, state files, journals, folder
// walks): "/"-separated, checked to be storable on Windows and to stay inside
// the install folder, and the only way such a path becomes a local path.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kel/api/plan.hpp"

namespace kel::install {

enum class PathErrorKind {
  Empty,
  TooLong,
  BadSegment,
  BadChar,
  TrailingDotOrSpace,
  Reserved,
  CaseCollision,
  EngineFolder,  // the path lies in ".kel", which belongs to the engine
};

struct PathError {
  PathErrorKind kind;
  std::string path;   // the whole path as given
  std::string other;  // CaseCollision: the later path
  friend bool operator==(const PathError&, const PathError&) = default;
};

inline constexpr std::size_t kMaxRelativePathBytes = 160;

std::string fmt_path_error(const PathError& error);
// Variant name with the quoted path(s), for logs and test failures.
std::string debug_path_error(const PathError& error);

std::expected<void, PathError> check_relative_path(std::string_view path);
// A manifest path: a valid relative path whose first segment is not the
// engine's own folder ".kel" in any letter case.
std::expected<void, PathError> check_manifest_path(std::string_view path);

// The base followed by each segment of `path` as one more component.
std::expected<std::filesystem::path, PathError> join_relative(const std::filesystem::path& base,
                                                              std::string_view path);

// Paths that lower-case (full Unicode mapping) to the same text but differ
// byte for byte; the same path listed twice is not reported here.
std::expected<void, PathError> check_case_collisions(std::span<const std::string_view> paths);
// The same over the `path` of each entry, in list order.
std::expected<void, PathError> check_case_collisions(std::span<const FileEntry> files);

// Full Unicode lower-case mapping of UTF-8 text, final-sigma rule included.
std::string unicode_lower(std::string_view text);

}  // namespace kel::install

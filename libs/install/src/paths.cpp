/*
 * Decides which relative paths may be placed in an install folder, by rules that also suit
 * Windows, and joins accepted ones onto a base. check_relative_path holds the rules for a single
 * path; check_manifest_path adds the engine's folder to them, and join_relative applies them
 * before it joins. Collisions need the whole list, so they are checked separately on lower-cased
 * paths. Each check stops at the first failure and returns a PathError that the two formatters
 * turn into text.
 */
#include "kel/install/paths.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kel_folder.hpp"

// ICU's UTF-8 macros use C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace kel::install {

namespace {

// Kept in lower case because reserved_stem lower-cases the stem before it compares; an upper-case
// entry would never match.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
};

PathError error_of(PathErrorKind kind, std::string_view path) { return PathError{kind, std::string(path), {}}; }

// "/" is left out because it separates segments.
bool forbidden(UChar32 c) {
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return false;
  }
}

// False when the text is not valid UTF-8 or holds a forbidden character.
bool chars_storable(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i past one code point and sets c negative for an ill-formed sequence.
    U8_NEXT(s, i, length, c);
    if (c < 0 || forbidden(c)) return false;
  }
  return true;
}

// The stem before the first ".", without trailing White_Space, ASCII
// lower-cased; compared with the device names.
bool reserved_stem(std::string_view segment) {
  // "NUL .txt" gives the stem "NUL ", then "nul", which is reserved. "console" is compared whole
  // and passes. Without a dot, find returns npos and substr takes the entire segment.
  std::string_view stem = segment.substr(0, segment.find('.'));
  const auto* s = reinterpret_cast<const std::uint8_t*>(stem.data());
  std::int32_t end = static_cast<std::int32_t>(stem.size());
  // Steps back by code points, not bytes, so a multi-byte space is cut off whole. end moves only
  // once the code point before it has proved to be white space.
  while (end > 0) {
    std::int32_t i = end;
    UChar32 c;
    U8_PREV(s, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  // Nothing is left of a segment such as ".config", whose stem is empty.
  if (end == 0) return false;
  std::string lower(stem.substr(0, static_cast<std::size_t>(end)));
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (auto name : kReservedNames) {
    if (lower == name) return true;
  }
  return false;
}

// Keeps empty segments: "/a" gives "" and "a", and "a//b" gives "a", "" and "b". The caller's
// BadSegment test relies on this to refuse absolute paths, doubled slashes and a trailing slash.
// The views point into path, which must outlive them.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

std::string fmt_path_error(const PathError& e) {
  switch (e.kind) {
    case PathErrorKind::Empty: return fmt::format("{}: empty path", e.path);
    case PathErrorKind::TooLong: return fmt::format("{}: longer than {} bytes", e.path, kMaxRelativePathBytes);
    case PathErrorKind::BadSegment:
      return fmt::format("{}: must be relative, '/'-separated, with no empty, '.' or '..' segments", e.path);
    case PathErrorKind::BadChar: return fmt::format("{}: contains a character Windows cannot store", e.path);
    case PathErrorKind::TrailingDotOrSpace: return fmt::format("{}: segment ends in a dot or space", e.path);
    case PathErrorKind::Reserved: return fmt::format("{}: uses a reserved Windows device name", e.path);
    case PathErrorKind::CaseCollision: return fmt::format("{} and {} differ only by case", e.path, e.other);
    case PathErrorKind::EngineFolder: return fmt::format("{}: lies in the launcher's own folder .kel", e.path);
  }
  return e.path;
}

std::string debug_path_error(const PathError& e) {
  // Indexed by the enumerator's value, so the names must stay in the order of PathErrorKind, with
  // one for each kind.
  static constexpr std::array<std::string_view, 8> kNames = {
      "Empty", "TooLong", "BadSegment", "BadChar", "TrailingDotOrSpace", "Reserved", "CaseCollision", "EngineFolder"};
  auto name = kNames[static_cast<std::size_t>(e.kind)];
  if (e.kind == PathErrorKind::CaseCollision) return fmt::format("{}({:?}, {:?})", name, e.path, e.other);
  return fmt::format("{}({:?})", name, e.path);
}

std::expected<void, PathError> check_relative_path(std::string_view path) {
  if (path.empty()) return std::unexpected(error_of(PathErrorKind::Empty, path));
  if (path.size() > kMaxRelativePathBytes) return std::unexpected(error_of(PathErrorKind::TooLong, path));
  if (!chars_storable(path)) return std::unexpected(error_of(PathErrorKind::BadChar, path));
  for (auto segment : segments_of(path)) {
    // Comes before the tests below for two reasons: back() needs a non-empty segment, and "." and
    // ".." would otherwise be reported as TrailingDotOrSpace.
    if (segment.empty() || segment == "." || segment == "..") {
      return std::unexpected(error_of(PathErrorKind::BadSegment, path));
    }
    char last = segment.back();
    if (last == '.' || last == ' ') return std::unexpected(error_of(PathErrorKind::TrailingDotOrSpace, path));
    if (reserved_stem(segment)) return std::unexpected(error_of(PathErrorKind::Reserved, path));
  }
  return {};
}

std::expected<void, PathError> check_manifest_path(std::string_view path) {
  if (auto ok = check_relative_path(path); !ok) return ok;
  // Only the first segment can name the engine's folder: ".KEL/x" is refused, "data/.kel/x" is
  // not.
  std::string_view first = path.substr(0, path.find('/'));
  // Case folding rather than lower-casing: a case-insensitive file system
  // would treat any folded equal of ".kel" as the engine's folder.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(first.data(), static_cast<std::int32_t>(first.size())));
  text.foldCase();
  std::string folded;
  text.toUTF8String(folded);
  if (folded == kKelFolder) return std::unexpected(error_of(PathErrorKind::EngineFolder, path));
  return {};
}

// The check must come first: appending an absolute path with /= would replace base, and a ".."
// segment would climb out of it. The join works on text alone and does not look at the disk.
std::expected<std::filesystem::path, PathError> join_relative(const std::filesystem::path& base,
                                                              std::string_view path) {
  if (auto ok = check_relative_path(path); !ok) return std::unexpected(ok.error());
  std::filesystem::path out = base;
  for (auto segment : segments_of(path)) out /= std::filesystem::path(segment);
  return out;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale gives the same result whatever the user's language; Turkish rules, for one,
  // would lower "I" to a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::expected<void, PathError> check_case_collisions(std::span<const std::string_view> paths) {
  std::unordered_map<std::string, std::string_view> seen;
  seen.reserve(paths.size());
  for (auto path : paths) {
    auto [it, inserted] = seen.try_emplace(unicode_lower(path), path);
    // The same path listed twice is no collision. "Data/a" and "data/A" both have the key "data/a"
    // but differ, so the error names the earlier one as path and the later one as other.
    if (!inserted && it->second != path) {
      return std::unexpected(PathError{PathErrorKind::CaseCollision, std::string(it->second), std::string(path)});
    }
  }
  return {};
}

std::expected<void, PathError> check_case_collisions(std::span<const FileEntry> files) {
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const auto& f : files) paths.push_back(f.path);
  return check_case_collisions(std::span<const std::string_view>(paths));
}

}  // namespace kel::install

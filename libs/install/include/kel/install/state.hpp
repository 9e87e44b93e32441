#pragma once
// The files an install folder keeps about itself under ".kel": the install
// state, the journal of a commit under way, and the staging folder. Both JSON
// files are replaced durably: temporary sibling, write, flush to disk, rename,
// flush of the folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "kel/api/plan.hpp"
#include "kel/api/platform.hpp"
#include "kel/json/json.hpp"
#include "kel/base/sha256.hpp"

namespace kel::install {

struct InstallState {
  std::string game;
  std::int64_t release_id = 0;
  std::string version;
  Platform platform{};
  std::string exe;
  std::vector<std::string> args;  // missing in a file: empty
  std::vector<FileEntry> files;
  friend bool operator==(const InstallState&, const InstallState&) = default;
};

// One staged object to place at one path.
struct Move {
  Sha256 sha256;   // names the staged file "obj/{hex}"
  std::string to;  // "/"-separated target path
  bool exec = false;
  bool last = false;  // the last move of this object: may take the staged file itself
  friend bool operator==(const Move&, const Move&) = default;
};

// A commit that has been decided and may be only partly carried out.
struct Journal {
  InstallState state;
  std::vector<Move> moves;
  std::vector<std::string> deletes;
  friend bool operator==(const Journal&, const Journal&) = default;
};

// <root>/.kel/state.json, <root>/.kel/journal.json, <root>/.kel/staging.
std::filesystem::path state_path(const std::filesystem::path& root);
std::filesystem::path journal_path(const std::filesystem::path& root);
std::filesystem::path staging_path(const std::filesystem::path& root);

// The whole bytes of a file; any key order, unknown keys skipped, duplicate
// keys, nulls, wrong types and trailing text refused.
std::expected<InstallState, json::Error> read_install_state(std::string_view bytes);
std::expected<Journal, json::Error> read_journal(std::string_view bytes);

// The pretty JSON written to disk (two-space indent, no final line break).
std::string install_state_json(const InstallState& state);
std::string journal_json(const Journal& journal);

// A record of the folder that could not be read, and which: `rel` is its
// place relative to the install folder (".kel/state.json", ".kel" itself
// when that is what stands in the way, empty for the install folder, which
// could not be opened).
struct RecordError {
  std::string rel;
  std::error_code error;
  friend bool operator==(const RecordError&, const RecordError&) = default;
};

// Something in a record's place that no launcher put there, and of what kind.
enum class RecordErrc {
  link_in_the_way = 1,  // "a link is where the launcher keeps its record"
  folder_in_the_way,    // "a folder is where the launcher keeps its record"
  file_in_the_way,      // "a file is where the launcher keeps its records"
  special_in_the_way,   // "a special file is where the launcher keeps its record"
};
const std::error_category& record_category();
inline std::error_code make_error_code(RecordErrc e) { return {static_cast<int>(e), record_category()}; }

// The user's text for a record that could not be read, naming its path:
// "read {path}: {system text}" ("open {folder}: {system text}" for the
// install folder itself), or for something in its place "{path} is a
// link, not the launcher's record; move it out of the install folder" (a
// folder, a file, a special file; ".kel" is "the launcher's folder").
std::string fmt_record_error(const std::filesystem::path& root, const RecordError& error);

// The state of the folder. None when there is no state to read: the folder
// or its state.json is missing, or state.json breaks the record's rules (not
// a regular file, a link, larger than any state, not a state's JSON). A
// ".kel" that is a link or no folder is in the way, and any other failure to
// read the state (access denied, the disk's I/O error) is that error: an
// install that cannot be read is not "not installed". Nothing else is
// checked: callers decide about game and platform.
std::expected<std::optional<InstallState>, RecordError> load_install_state(const std::filesystem::path& root);
// The same beneath the open install folder `root_fd`.
std::expected<std::optional<InstallState>, RecordError> load_install_state_at(int root_fd);
// The bytes of the open folder's state.json, with the same none and errors
// (a file that is there but does not parse is returned: its bytes).
std::expected<std::optional<std::string>, RecordError> read_state_text_at(int root_fd);

// Atomic durable writes. A failure never touches the target; a temporary
// "<name>.tmp" may stay behind and the next write replaces it.
std::expected<void, std::error_code> write_state_file(const std::filesystem::path& target, const InstallState& state);
std::expected<void, std::error_code> write_journal_file(const std::filesystem::path& target, const Journal& journal);
// The same as ".kel/state.json" and ".kel/journal.json" beneath the open
// install folder `root_fd` (".kel" made when missing, never through a link).
std::expected<void, std::error_code> write_state_file_at(int root_fd, const InstallState& state);
std::expected<void, std::error_code> write_journal_file_at(int root_fd, const Journal& journal);

}  // namespace kel::install

template <>
struct kel::json::Record<kel::install::InstallState> {
  static constexpr std::string_view name = "InstallState";
  static constexpr auto fields = std::tuple{
      required("game", &kel::install::InstallState::game),
      required("release_id", &kel::install::InstallState::release_id),
      required("version", &kel::install::InstallState::version),
      required("platform", &kel::install::InstallState::platform),
      required("exe", &kel::install::InstallState::exe),
      defaulted("args", &kel::install::InstallState::args),
      required("files", &kel::install::InstallState::files),
  };
};

template <>
struct kel::json::Record<kel::install::Move> {
  static constexpr std::string_view name = "Move";
  static constexpr auto fields = std::tuple{
      required("sha256", &kel::install::Move::sha256),
      required("to", &kel::install::Move::to),
      required("exec", &kel::install::Move::exec),
      required("last", &kel::install::Move::last),
  };
};

template <>
struct kel::json::Record<kel::install::Journal> {
  static constexpr std::string_view name = "Journal";
  static constexpr auto fields = std::tuple{
      required("state", &kel::install::Journal::state),
      required("moves", &kel::install::Journal::moves),
      required("deletes", &kel::install::Journal::deletes),
  };
};

template <>
struct std::is_error_code_enum<kel::install::RecordErrc> : std::true_type {};

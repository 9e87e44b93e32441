/*
 * Reads and writes the engine's JSON records through the descriptor of the open install folder.
 * State and journal are read by read_record_beneath, which turns a missing or unusable file into
 * an empty optional once check_kel_folder has found nothing in the way. The uninstall record is
 * read only after uninstall_under_way has found a regular file. All writes end in
 * write_record_beneath. Read errors carry the record's relative place, from which fmt_record_error
 * builds the message.
 */
#include "records.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "kel/base/atomic_file.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/beneath.hpp"
#include "kel/platform/fd_io.hpp"
#include "kel/platform/regular_file.hpp"

namespace kel::install {

namespace {

class RecordCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kel-install-record"; }
  std::string message(int code) const override {
    switch (static_cast<RecordErrc>(code)) {
      case RecordErrc::link_in_the_way: return "a link is where the launcher keeps its record";
      case RecordErrc::folder_in_the_way: return "a folder is where the launcher keeps its record";
      case RecordErrc::file_in_the_way: return "a file is where the launcher keeps its records";
      case RecordErrc::special_in_the_way: return "a special file is where the launcher keeps its record";
    }
    return "unknown error";
  }
};

std::string_view kind_text(RecordErrc e) {
  switch (e) {
    case RecordErrc::link_in_the_way: return "a link";
    case RecordErrc::folder_in_the_way: return "a folder";
    case RecordErrc::file_in_the_way: return "a file";
    case RecordErrc::special_in_the_way: return "a special file";
  }
  return "something";
}

// Callers have already ruled out the kind they want, so a regular file gets here only in place of
// ".kel", and a folder only in place of a record.
RecordErrc in_the_way(mode_t mode) {
  if (S_ISLNK(mode)) return RecordErrc::link_in_the_way;
  if (S_ISDIR(mode)) return RecordErrc::folder_in_the_way;
  if (S_ISREG(mode)) return RecordErrc::file_in_the_way;
  return RecordErrc::special_in_the_way;
}

std::unexpected<RecordError> failed(std::string_view rel, std::error_code error) {
  return std::unexpected(RecordError{std::string(rel), error});
}

// The failures of a read that say no record is there: nothing at its place
// (or no ".kel"), a link, a file of another kind, one larger than any record.
// Which of them is ".kel" in the way is told apart afterwards.
bool no_record_there(const std::error_code& ec) {
  // not_a_directory comes up when something other than a folder stands where ".kel" should be,
  // too_many_symbolic_link_levels when a link is refused rather than followed.
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels || ec == platform::IoErrc::not_regular_file ||
         ec == platform::IoErrc::too_large;
}

// ".kel" of the open folder is a folder, or not there; anything else stands
// in the way of every record.
std::expected<void, RecordError> check_kel_folder(int root_fd) {
  auto st = platform::stat_beneath(root_fd, kKelFolder);
  if (!st) {
    // A missing ".kel" is no error: it only means that no record has been written yet.
    if (st.error() == std::errc::no_such_file_or_directory) return {};
    return failed(kKelFolder, st.error());
  }
  if (S_ISDIR(st->st_mode)) return {};
  return failed(kKelFolder, in_the_way(st->st_mode));
}

// For other, Found also keeps the mode, from which the caller names what is in the way.
enum class Standing { nothing, regular, other };
struct Found {
  Standing standing = Standing::nothing;
  mode_t mode = 0;
};

// What stands at a record's place beneath the open folder; a link is not followed.
std::expected<Found, RecordError> what_stands_at(int root_fd, std::string_view rel) {
  auto st = platform::stat_beneath(root_fd, rel);
  if (st) return Found{S_ISREG(st->st_mode) ? Standing::regular : Standing::other, st->st_mode};
  // Asked before the record's own error is used, so that the blame falls on the right place. If
  // ".kel" is a file, looking up ".kel/uninstall.json" fails as well, but the error returned names
  // ".kel".
  if (auto kel = check_kel_folder(root_fd); !kel) return std::unexpected(kel.error());
  if (st.error() == std::errc::no_such_file_or_directory) return Found{};
  return failed(rel, st.error());
}

}  // namespace

const std::error_category& record_category() {
  static const RecordCategory category;
  return category;
}

std::string fmt_record_error(const std::filesystem::path& root, const RecordError& error) {
  // An empty rel means that the install folder itself could not be opened; load_install_state sets
  // it so.
  if (error.rel.empty()) return fmt::format("open {}: {}", root.string(), io_error_text(error.error));
  const std::string path = (root / error.rel).string();
  // Only codes of this category may be cast to RecordErrc; the same number in another category
  // means something else.
  if (error.error.category() == record_category()) {
    return fmt::format("{} is {}, not the launcher's {}; move it out of the install folder", path,
                       kind_text(static_cast<RecordErrc>(error.error.value())),
                       error.rel == kKelFolder ? "folder" : "record");
  }
  return fmt::format("read {}: {}", path, io_error_text(error.error));
}

// A link at ".kel/state.json" reads as no record. A link at ".kel" makes the read fail too, but
// check_kel_folder then returns link_in_the_way. Failures outside no_record_there are returned as
// they are, so an unreadable record is not taken for a missing one.
std::expected<std::optional<std::string>, RecordError> read_record_beneath(int root_fd, std::string_view rel) {
  auto text = platform::read_regular_beneath(root_fd, rel, kMaxRecordFileBytes);
  if (text) return std::move(*text);
  if (!no_record_there(text.error())) return failed(rel, text.error());
  if (auto kel = check_kel_folder(root_fd); !kel) return std::unexpected(kel.error());
  return std::nullopt;
}

std::expected<void, std::error_code> write_record_beneath(int root_fd, std::string_view rel, std::string_view text) {
  // The folder must exist before it can be opened below, and the first record of a new install
  // finds none.
  if (auto made = platform::make_dirs_beneath(root_fd, kKelFolder); !made) return made;
  auto kel = platform::open_beneath(root_fd, kKelFolder, O_RDONLY | O_DIRECTORY);
  if (!kel) return std::unexpected(kel.error());
  UniqueFd kel_fd(*kel);
  // The name is relative to ".kel" here: ".kel/state.json" loses its first 4 + 1 characters and
  // becomes "state.json". rel must therefore start with ".kel/", as the three record constants do.
  return write_file_atomically_at(kel_fd.get(), rel.substr(kKelFolder.size() + 1), text,
                                  {.mode = 0644, .folder_flush_required = true});
}

// The install state.

std::expected<std::optional<std::string>, RecordError> read_state_text_at(int root_fd) {
  return read_record_beneath(root_fd, kStateFile);
}

// None stands both for no state and for one that does not parse; a caller that must tell them
// apart needs read_state_text_at.
std::expected<std::optional<InstallState>, RecordError> load_install_state_at(int root_fd) {
  auto text = read_state_text_at(root_fd);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  auto state = read_install_state(**text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::expected<std::optional<InstallState>, RecordError> load_install_state(const std::filesystem::path& root) {
  // Beneath the opened folder, as every other file of the folder is reached:
  // the whole path of a deep folder's state can be longer than a path may be.
  auto opened = platform::open_dir(root);
  if (!opened) {
    const auto& e = opened.error();
    // No folder at root means nothing is installed there, which is an answer and not a failure.
    if (e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory) return std::nullopt;
    return failed("", e);
  }
  UniqueFd root_fd(*opened);
  return load_install_state_at(root_fd.get());
}

std::expected<void, std::error_code> write_state_file_at(int root_fd, const InstallState& state) {
  return write_record_beneath(root_fd, kStateFile, install_state_json(state));
}

// The journal.

std::expected<std::optional<std::string>, RecordError> read_journal_bytes(int root_fd) {
  return read_record_beneath(root_fd, kJournalFile);
}

// As with the state, a journal that does not parse gives none; read_journal_bytes still returns
// its bytes.
std::expected<std::optional<Journal>, RecordError> load_journal(int root_fd) {
  auto bytes = read_journal_bytes(root_fd);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  auto journal = read_journal(**bytes);
  if (!journal) return std::nullopt;
  return std::move(*journal);
}

std::expected<void, std::error_code> write_journal_file_at(int root_fd, const Journal& journal) {
  return write_record_beneath(root_fd, kJournalFile, journal_json(journal));
}

// The uninstall record.

std::expected<bool, RecordError> uninstall_under_way(int root_fd) {
  auto found = what_stands_at(root_fd, kUninstallFile);
  if (!found) return std::unexpected(found.error());
  switch (found->standing) {
    case Standing::nothing: return false;
    case Standing::regular: return true;
    case Standing::other: break;
  }
  // Reached only for Standing::other. Answering true or false here would be a guess, so the caller
  // gets an error instead.
  return failed(kUninstallFile, in_the_way(found->mode));
}

std::expected<std::optional<UninstallRecord>, RecordError> read_uninstall_record(int root_fd) {
  auto under_way = uninstall_under_way(root_fd);
  if (!under_way) return std::unexpected(under_way.error());
  if (!*under_way) return std::nullopt;
  // Does not go through read_record_beneath, which would turn a file that is too large into none
  // and so deny the uninstall just found.
  auto bytes = platform::read_regular_beneath(root_fd, kUninstallFile, kMaxRecordFileBytes);
  // An empty record is not the same as none: it says that an uninstall began but that its list is
  // not known.
  if (!bytes && bytes.error() == platform::IoErrc::too_large) return UninstallRecord{};
  // Includes a record that vanished after the check above: that is an error here, not none.
  if (!bytes) return failed(kUninstallFile, bytes.error());
  auto record = json::read_json<UninstallRecord>(*bytes);
  if (!record) return UninstallRecord{};
  return std::move(*record);
}

std::expected<void, std::error_code> write_uninstall_record(int root_fd, const UninstallRecord& record) {
  return write_record_beneath(root_fd, kUninstallFile, json::to_pretty(record));
}

}  // namespace kel::install

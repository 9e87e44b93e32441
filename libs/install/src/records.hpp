#pragma once
// The engine's records beneath an install folder's ".kel": the install state,
// the journal of a commit under way and the record of an uninstall under way.
// Each is read here, by one reader with one rule for what stands in its
// place, and written here, through one durable atomic write; the rest of the
// engine calls these. (Their JSON forms are in state.hpp and below; where
// they lie is in kel_folder.hpp.)
//
// What stands at a record's place decides what is read:
// - nothing: no record;
// - a regular file: the record (what a reader makes of bytes that do not
//   parse is the reader's own rule);
// - anything else (a link, a folder, a special file) is no record of the
//   launcher's. A state or journal in that form reads as none, as one that
//   does not parse: nothing installed is known, and the next commit replaces
//   it. The uninstall record is the answer to "is an uninstall under way?",
//   which such a thing cannot answer: it is in the way, and the error says so.
// A ".kel" that is a link, a file or a special file is in the way of every
// record. Any other failure to look or read (access denied, the disk's I/O
// error) is that error, with the record's place.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kel/install/state.hpp"
#include "kel/json/json.hpp"
#include "kel_folder.hpp"

namespace kel::install {

// The bytes of the state or the journal (`rel`, kStateFile or kJournalFile)
// beneath the open install folder, or none when no record is there.
std::expected<std::optional<std::string>, RecordError> read_record_beneath(int root_fd, std::string_view rel);

// Durably, into ".kel" of the open install folder (made when missing, never
// reached through a link): a temporary beside the record, flushed, renamed
// over it, and ".kel" flushed.
std::expected<void, std::error_code> write_record_beneath(int root_fd, std::string_view rel, std::string_view text);

// The journal, whole, or none as above; load_journal also gives none for a
// journal that does not parse (recovery deletes such a file).
std::expected<std::optional<std::string>, RecordError> read_journal_bytes(int root_fd);
std::expected<std::optional<Journal>, RecordError> load_journal(int root_fd);

// The record of an uninstall under way, ".kel/uninstall.json": the files it
// removes, which are those the install placed. It is on the disk before the
// first of them goes and is removed only once every removal is on the disk,
// so that after a crash the folder is either the whole installed game or an
// uninstall that the next one completes.
struct UninstallRecord {
  std::vector<std::string> files;  // "/"-separated paths, in the order removed
  friend bool operator==(const UninstallRecord&, const UninstallRecord&) = default;
};

// Whether an uninstall is under way in the open install folder: the one
// answer that play, the library, verify, repair, install and uninstall give.
// True when its record is a regular file, false when nothing is there; what
// else stands there, or in place of ".kel", is in the way.
std::expected<bool, RecordError> uninstall_under_way(int root_fd);

// The record, with the same answer: none when no uninstall is under way. A
// record that does not parse (no launcher wrote it so) still says that an
// uninstall began; it lists nothing, and the state and journal, while still
// there, say what to remove.
std::expected<std::optional<UninstallRecord>, RecordError> read_uninstall_record(int root_fd);
std::expected<void, std::error_code> write_uninstall_record(int root_fd, const UninstallRecord& record);

}  // namespace kel::install

template <>
struct kel::json::Record<kel::install::UninstallRecord> {
  static constexpr std::string_view name = "UninstallRecord";
  static constexpr auto fields = std::tuple{
      required("files", &kel::install::UninstallRecord::files),
  };
};

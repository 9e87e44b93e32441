#pragma once
// What an install folder holds unfinished. A commit that began and did not
// end leaves its journal; an uninstall that began and did not end leaves its
// record (".kel/uninstall.json", made durable before the first file goes).
// Either way the folder's files are neither the release that its state names
// nor a whole other one: no game is started from it, and the task that
// finishes the work is a repair or an update for a commit (both apply the
// journal before anything else) and an uninstall for an uninstall.

#include <expected>
#include <optional>
#include <system_error>
#include <type_traits>

#include "kel/install/context.hpp"
#include "kel/install/install_error.hpp"
#include "kel/install/state.hpp"

namespace kel::install {

enum class UnfinishedKind { none, commit, uninstall };

struct UnfinishedWork {
  UnfinishedKind kind = UnfinishedKind::none;
  // For a commit: the state that its journal brings the folder to.
  std::optional<InstallState> committing;
};

// Read beneath the open install folder; takes no lock. Nothing there to read
// (no ".kel", no journal or record, a journal that is no journal, which
// recovery deletes without applying anything) is none; any other failure to
// read is that error. An uninstall's record outranks a journal: the
// uninstall came later and removes what the commit placed.
std::expected<UnfinishedWork, std::error_code> unfinished_work_at(int root_fd);

// The texts that tell the user how to finish the work.
enum class UnfinishedErrc {
  commit = 1,  // "the last install or update did not finish; repair or update the game to complete it"
  uninstall,   // "the last uninstall did not finish; uninstall the game again to complete it"
};
const std::error_category& unfinished_category();
inline std::error_code make_error_code(UnfinishedErrc e) { return {static_cast<int>(e), unfinished_category()}; }

// What a verify reports instead of comparing files with a state that the
// folder does not hold: the unfinished work of the open folder `root_fd`,
// on which the caller holds the exclusive lock, so that the commit of a task
// that another launcher runs there reads as that task's lock. None when
// nothing is unfinished.
std::optional<InstallError> unfinished_work_error(int root_fd);

// The state that a repair brings the folder to: the one that an unfinished
// commit of this game and platform was installing (repair finishes that
// commit first), else the folder's own state of this game and platform;
// none when it holds neither. A folder whose uninstall did not finish is
// refused: the user chose to remove that game. A folder that is not there
// gives "no installed game was found at {}", one whose records cannot be
// read that error with the record's path.
std::expected<std::optional<InstallState>, InstallError> repair_target(const InstallContext& ctx);

}  // namespace kel::install

template <>
struct std::is_error_code_enum<kel::install::UnfinishedErrc> : std::true_type {};

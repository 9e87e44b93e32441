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
#include <string_view>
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
// recovery deletes without applying anything) is none; anything else at the
// uninstall record's place, or in place of ".kel", is in the way, and any
// other failure to read is that error; either names the record. An
// uninstall's record outranks a journal: the uninstall came later and
// removes what the commit placed.
std::expected<UnfinishedWork, RecordError> unfinished_work_at(int root_fd);

// The texts that tell the user how to finish the work.
enum class UnfinishedErrc {
  commit = 1,  // "the last install or update did not finish; repair or update the game to complete it"
  uninstall,   // "the last uninstall did not finish; uninstall the game again to complete it"
  other_game,  // "another game's install or update did not finish in this folder"
};
const std::error_category& unfinished_category();
inline std::error_code make_error_code(UnfinishedErrc e) { return {static_cast<int>(e), unfinished_category()}; }

// An unfinished commit belongs to the game its journal names. Where two
// games share a folder, the commit of another game may already have placed
// its files over this game's, and its journal and staging are the only way to
// finish it: while it is there, this game is neither played, verified nor
// repaired, and its uninstall removes nothing (least of all ".kel", which
// holds the other game's work). Where the folder holds nothing of this game,
// there is nothing of it to refuse; an install into the folder is refused
// all the same, since it would start over the other game's files.
//
// What keeps `game` from using the folder, from the unfinished work read
// there and whether the folder's state names `game`: an unfinished uninstall
// (UnfinishedErrc::uninstall), this game's unfinished commit (::commit), or
// another game's commit over this game's state (::other_game, whose text
// names it: "the last install or update of {} in this folder did not finish;
// repair or update {} to complete it"). None when nothing does.
std::optional<InstallError> unfinished_work_blocker(const UnfinishedWork& work, std::string_view game,
                                                    bool state_names_game);
// The error for another game's unfinished commit, `other` the game.
InstallError other_game_unfinished(std::string_view other);

// The state that a repair brings the folder to: the one that an unfinished
// commit of this game and platform was installing (repair finishes that
// commit first), else the folder's own state of this game and platform;
// none when it holds neither. A folder whose uninstall did not finish is
// refused: the user chose to remove that game; so is one whose state is
// this game's under another game's unfinished commit. A folder that is not
// there gives "no installed game was found at {}", one whose records cannot
// be read that error with the record's path.
std::expected<std::optional<InstallState>, InstallError> repair_target(const InstallContext& ctx);

}  // namespace kel::install

template <>
struct std::is_error_code_enum<kel::install::UnfinishedErrc> : std::true_type {};

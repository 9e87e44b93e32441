/*
 * Finds out from a folder's records whether an install, update or uninstall was left half done,
 * and whether that stands in the way of work on a given game. The records are first read into an
 * UnfinishedWork, the blocker then judges it for one game, and the repair lookup uses both to
 * choose the state to restore. The reasons travel as error codes of one category, so callers can
 * tell them apart by code and not by text.
 */
#include "kel/install/unfinished_work.hpp"

#include <string>

#include <fmt/format.h>

#include "failure.hpp"
#include "folder_access.hpp"
#include "records.hpp"

namespace kel::install {

namespace {

class UnfinishedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kel-install-unfinished"; }
  std::string message(int code) const override {
    switch (static_cast<UnfinishedErrc>(code)) {
      case UnfinishedErrc::commit:
        return "the last install or update did not finish; repair or update the game to complete it";
      case UnfinishedErrc::uninstall: return "the last uninstall did not finish; uninstall the game again to complete it";
      case UnfinishedErrc::other_game: return "another game's install or update did not finish in this folder";
    }
    // Reached only by a code that is none of the enumerators, which an error_code can carry
    // because it stores a plain int.
    return "unknown error";
  }
};

InstallError error_for(UnfinishedErrc which) { return io_error(make_error_code(which)); }

// Both must match: a state of the same game for another platform is not this context's own.
bool own(const InstallState& state, const InstallContext& ctx) {
  return state.game == ctx.game && state.platform == ctx.platform;
}

}  // namespace

const std::error_category& unfinished_category() {
  // Error categories are compared by address, so every code must refer to this one instance.
  static const UnfinishedCategory category;
  return category;
}

std::expected<UnfinishedWork, RecordError> unfinished_work_at(int root_fd) {
  auto under_way = uninstall_under_way(root_fd);
  if (!under_way) return std::unexpected(under_way.error());
  // An uninstall under way outranks a journal: the journal is not even read, and no state is
  // handed back.
  if (*under_way) return UnfinishedWork{UnfinishedKind::uninstall, std::nullopt};
  auto journal = load_journal(root_fd);
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return UnfinishedWork{};
  return UnfinishedWork{UnfinishedKind::commit, std::move((*journal)->state)};
}

InstallError other_game_unfinished(std::string_view other) {
  return io_error(make_error_code(UnfinishedErrc::other_game),
                  fmt::format("the last install or update of {0} in this folder did not finish; repair or update {0} "
                              "to complete it",
                              other));
}

std::optional<InstallError> unfinished_work_blocker(const UnfinishedWork& work, std::string_view game,
                                                    bool state_names_game) {
  switch (work.kind) {
    case UnfinishedKind::none: return std::nullopt;
    case UnfinishedKind::uninstall: return error_for(UnfinishedErrc::uninstall);
    case UnfinishedKind::commit: break;
  }
  // A commit whose state is not known is treated as this game's own.
  if (!work.committing || work.committing->game == game) return error_for(UnfinishedErrc::commit);
  // Another game's commit blocks only where this game is installed too. With a commit of "b"
  // unfinished and "a" asked for, a state naming "a" gives the refusal below; otherwise "a" has
  // nothing here to protect and the result is empty.
  if (!state_names_game) return std::nullopt;
  return other_game_unfinished(work.committing->game);
}

std::expected<std::optional<InstallState>, InstallError> repair_target(const InstallContext& ctx) {
  auto folder = open_install_folder(ctx.root);
  if (!folder) return std::unexpected(folder.error());
  auto work = unfinished_work_at(folder->get());
  if (!work) return std::unexpected(record_unreadable(ctx.root, work.error()));
  auto state = folder_state(folder->get(), ctx.root);
  if (!state) return std::unexpected(state.error());
  // Compares the game alone, so a state for another platform still counts as naming it; the
  // platform is checked further down.
  const bool names_game = *state && (*state)->game == ctx.game;
  if (auto blocked = unfinished_work_blocker(*work, ctx.game, names_game)) {
    // This game's own commit is what a repair finishes.
    if (blocked->get<InstallError::Io>()->error != UnfinishedErrc::commit) return std::unexpected(std::move(*blocked));
  }
  // The state the commit was heading for comes before the recorded one, since the files may
  // already be partly moved to it.
  if (work->committing && own(*work->committing, ctx)) return std::move(work->committing);
  // An empty result is no error: the folder holds nothing of this game and platform to repair.
  if (!*state || !own(**state, ctx)) return std::nullopt;
  return std::move(*state);
}

}  // namespace kel::install

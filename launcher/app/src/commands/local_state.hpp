#pragma once
// The launcher's local view of one game (its folder, the installed release,
// its settings, what an install would fetch, its task, whether it runs), and
// the release choice that the library and the install command share.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kel/api/library.hpp"
#include "kel/install/state.hpp"
#include "kel/install/unfinished_work.hpp"
#include "kel/launcher/app.hpp"
#include "runtime/records.hpp"

namespace kel::launcher {

struct ReleaseChoice {
  std::string channel;
  std::int64_t release_id = 0;
  std::string version;
  friend bool operator==(const ReleaseChoice&, const ReleaseChoice&) = default;
};

// The preferred channel when it has a release, else "stable" when it has
// one, else the first channel with a release; names compared byte for byte.
std::optional<ReleaseChoice> pick_release(const LibraryGame& game, const std::optional<std::string>& preferred);

// Copies the game's settings, task and running flag under one short hold of
// the App lock, then reads its install folder without it. Cannot fail: what
// cannot be read is shown as `blocked`.
LocalState local_state(App& app, const LibraryGame& game);

// The codes of a folder whose work did not finish; their messages say which
// step finishes it (repair or update, uninstall).
inline constexpr std::string_view kInstallUnfinished = "install_unfinished";
inline constexpr std::string_view kUninstallUnfinished = "uninstall_unfinished";

// What was read of an install folder: its state, and its unfinished work;
// a failure names the record that could not be read (or the folder itself,
// which could not be opened).
using StateRead = std::expected<std::optional<install::InstallState>, install::RecordError>;
using WorkRead = std::expected<install::UnfinishedWork, install::RecordError>;

// What keeps `game` from being played from the folder `root`, from what was
// read there: a record that cannot be read or is in the way ("io" with the
// text that names it), an uninstall that did not finish, a commit of this
// game that did not finish, or another game's unfinished commit over this
// game's state ("install", naming that game); none when nothing does. Play
// refuses with it and the library's entry shows it, so that both speak alike.
std::optional<CommandError> play_blocker(std::string_view game, const std::filesystem::path& root,
                                         const StateRead& state, const WorkRead& work);

// The CommandError of an engine error that names unfinished work, or none.
std::optional<CommandError> unfinished_work_command_error(const std::error_code& error);

}  // namespace kel::launcher

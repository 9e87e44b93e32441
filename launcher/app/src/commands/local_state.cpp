#include "commands/local_state.hpp"

#include "kel/api/platform.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/install/state.hpp"
#include "kel/install/unfinished_work.hpp"
#include "kel/platform/beneath.hpp"
#include "commands/tasks.hpp"
#include "state/install_folder.hpp"

namespace kel::launcher {
namespace {

std::optional<ReleaseChoice> choose(const ChannelInfo& channel) {
  if (!channel.release) return std::nullopt;
  return ReleaseChoice{channel.name, channel.release->id, channel.release->version};
}

const ChannelInfo* first_named(const LibraryGame& game, std::string_view name) {
  for (const auto& channel : game.channels)
    if (channel.name == name) return &channel;
  return nullptr;
}

bool own(const install::InstallState& state, std::string_view game) {
  return state.game == game && state.platform == kThisPlatform;
}

InstalledInfo info_of(const install::InstallState& state) {
  std::uint64_t size = 0;
  for (const auto& file : state.files) size += file.size;
  return InstalledInfo{state.release_id, state.version, size};
}

// The release that the folder holds for this game: the one that an
// unfinished commit was installing (the old one is partly replaced, and
// repair or update brings the folder to it), else the state's. None while
// an uninstall is under way or when the folder cannot be read.
std::optional<InstalledInfo> installed_info(std::string_view game, const StateRead& state, const WorkRead& work) {
  if (!state || !work || work->kind == install::UnfinishedKind::uninstall) return std::nullopt;
  if (work->committing && own(*work->committing, game)) return info_of(*work->committing);
  if (*state && own(**state, game)) return info_of(**state);
  return std::nullopt;
}

struct FolderRead {
  StateRead state;
  WorkRead work;
};

// The state and the unfinished work, both beneath one open folder; a folder
// that is not there holds neither, and one that cannot be opened is named,
// as play names it.
FolderRead read_folder(const std::filesystem::path& root) {
  auto opened = platform::open_dir(root);
  if (!opened) {
    const auto& e = opened.error();
    if (e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory)
      return {std::nullopt, install::UnfinishedWork{}};
    const install::RecordError folder{"", e};
    return {std::unexpected(folder), std::unexpected(folder)};
  }
  UniqueFd root_fd(*opened);
  return {install::load_install_state_at(root_fd.get()), install::unfinished_work_at(root_fd.get())};
}

CommandError unfinished(std::string_view code, install::UnfinishedErrc which) {
  return CommandError{std::string(code), install::make_error_code(which).message()};
}

}  // namespace

std::optional<ReleaseChoice> pick_release(const LibraryGame& game, const std::optional<std::string>& preferred) {
  if (preferred) {
    if (const ChannelInfo* channel = first_named(game, *preferred)) {
      if (auto choice = choose(*channel)) return choice;
    }
  }
  if (const ChannelInfo* stable = first_named(game, "stable")) {
    if (auto choice = choose(*stable)) return choice;
  }
  for (const auto& channel : game.channels) {
    if (auto choice = choose(channel)) return choice;
  }
  return std::nullopt;
}

LocalState local_state(App& app, const LibraryGame& game) {
  // Only copies under the lock: the state file is read after it is released,
  // so a slow disk never holds up another command.
  std::optional<std::filesystem::path> dir;
  LocalState local = app.with_state([&](AppState& s) {
    LocalState copied;
    copied.settings = game_settings(s.settings, game.id);
    // A folder that fails the rule is shown as none, and no state is looked
    // for relative to wherever the launcher runs.
    if (auto found = checked_install_dir(s.settings, game.id)) dir = std::move(*found);
    copied.running = game_is_running(s, game.id);
    if (auto it = s.tasks.find(game.id); it != s.tasks.end()) copied.task = it->second.kind;
    return copied;
  });
  if (dir) {
    local.install_dir = dir->string();
    const FolderRead read = read_folder(*dir);
    local.installed = installed_info(game.id, read.state, read.work);
    local.blocked = play_blocker(game.id, *dir, read.state, read.work);
  }
  if (auto choice = pick_release(game, local.settings.channel)) {
    local.channel = choice->channel;
    local.target_release = choice->release_id;
    local.target_version = choice->version;
  }
  return local;
}

std::optional<CommandError> play_blocker(std::string_view game, const std::filesystem::path& root,
                                         const StateRead& state, const WorkRead& work) {
  if (!state) return command_error_from_io(install::fmt_record_error(root, state.error()));
  if (!work) return command_error_from_io(install::fmt_record_error(root, work.error()));
  auto blocked = install::unfinished_work_blocker(*work, game, *state && (*state)->game == game);
  if (!blocked) return std::nullopt;
  if (const auto* io = blocked->get<install::InstallError::Io>()) {
    if (auto unfinished = unfinished_work_command_error(io->error)) return unfinished;
  }
  // Another game's commit: the code and text that a task of this game gets.
  return CommandError{"install", fmt_install_error(*blocked)};
}

std::optional<CommandError> unfinished_work_command_error(const std::error_code& error) {
  if (error == install::UnfinishedErrc::commit) return unfinished(kInstallUnfinished, install::UnfinishedErrc::commit);
  if (error == install::UnfinishedErrc::uninstall)
    return unfinished(kUninstallUnfinished, install::UnfinishedErrc::uninstall);
  return std::nullopt;
}

}  // namespace kel::launcher

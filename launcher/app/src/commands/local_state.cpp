#include "commands/local_state.hpp"

#include "kel/api/platform.hpp"
#include "kel/install/state.hpp"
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

std::optional<InstalledInfo> installed_info(const std::filesystem::path& root, std::string_view game) {
  auto state = install::load_install_state(root).value_or(std::nullopt);
  if (!state || state->game != game || state->platform != kThisPlatform) return std::nullopt;
  std::uint64_t size = 0;
  for (const auto& file : state->files) size += file.size;
  return InstalledInfo{state->release_id, state->version, size};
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
    local.installed = installed_info(*dir, game.id);
  }
  if (auto choice = pick_release(game, local.settings.channel)) {
    local.channel = choice->channel;
    local.target_release = choice->release_id;
    local.target_version = choice->version;
  }
  return local;
}

}  // namespace kel::launcher

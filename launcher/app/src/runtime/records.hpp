#pragma once
// What the command layer writes for the front end: compact JSON with every
// key always present (an absent value is null), keys in a fixed order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kel/api/game_detail.hpp"
#include "kel/api/library.hpp"
#include "kel/install/progress.hpp"
#include "kel/json/json.hpp"
#include "kel/launcher/command_error.hpp"
#include "kel/launcher/settings.hpp"

namespace kel::launcher {

// The release an install folder holds for this game and this platform.
struct InstalledInfo {
  std::int64_t release_id = 0;
  std::string version;
  std::uint64_t size = 0;
  friend bool operator==(const InstalledInfo&, const InstalledInfo&) = default;
};

// What the launcher knows locally about one game.
struct LocalState {
  std::string install_dir;
  std::optional<InstalledInfo> installed;
  GameSettings settings;
  std::optional<std::string> channel;  // the channel an install would use
  std::optional<std::int64_t> target_release;
  std::optional<std::string> target_version;
  std::optional<std::string> task;  // kind of the registered task
  bool running = false;
  // What keeps the game in its folder from being played: play's refusal for
  // that folder (an unfinished commit or uninstall, or a folder that cannot
  // be read), so that the page offers the step that clears it.
  std::optional<CommandError> blocked;
  friend bool operator==(const LocalState&, const LocalState&) = default;
};

// The payload of the event "task".
struct TaskEvent {
  std::string game;
  std::string kind;
  std::optional<install::Progress> progress;
  bool done = false;
  std::optional<CommandError> error;
  std::optional<std::vector<std::string>> damaged;
};

// The payload of the event "game".
struct GameEvent {
  std::string game;
  bool running = false;
  std::optional<std::int32_t> exit_code;
  std::optional<CommandError> error;
  friend bool operator==(const GameEvent&, const GameEvent&) = default;
};

// The answer of check_update when a newer launcher exists.
struct UpdateInfo {
  std::string version;
  std::string notes;
  std::uint64_t size = 0;
  bool managed = false;
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

struct GameDetailView {
  LibraryGame game;
  std::vector<Achievement> achievements;
  LocalState local;
};

json::Value write_command_error(const CommandError& error);
json::Value write_task_event(const TaskEvent& event);
json::Value write_game_event(const GameEvent& event);
json::Value write_local_state(const LocalState& local);
json::Value write_update_info(const UpdateInfo& info);
// The server's game keys, flat, followed by `local`.
json::Value write_library_entry(const LibraryGame& game, const LocalState& local);
json::Value write_game_detail_view(const GameDetailView& view);

}  // namespace kel::launcher

template <>
struct kel::json::Record<kel::launcher::InstalledInfo> {
  static constexpr std::string_view name = "InstalledInfo";
  static constexpr auto fields = std::tuple{
      required("release_id", &kel::launcher::InstalledInfo::release_id),
      required("version", &kel::launcher::InstalledInfo::version),
      required("size", &kel::launcher::InstalledInfo::size),
  };
};

template <>
struct kel::json::Record<kel::launcher::LocalState> {
  static constexpr std::string_view name = "LocalState";
  static constexpr auto fields = std::tuple{
      required("install_dir", &kel::launcher::LocalState::install_dir),
      optional("installed", &kel::launcher::LocalState::installed),
      required("settings", &kel::launcher::LocalState::settings),
      optional("channel", &kel::launcher::LocalState::channel),
      optional("target_release", &kel::launcher::LocalState::target_release),
      optional("target_version", &kel::launcher::LocalState::target_version),
      optional("task", &kel::launcher::LocalState::task),
      required("running", &kel::launcher::LocalState::running),
      optional("blocked", &kel::launcher::LocalState::blocked),
  };
};

template <>
struct kel::json::Record<kel::launcher::UpdateInfo> {
  static constexpr std::string_view name = "UpdateInfo";
  static constexpr auto fields = std::tuple{
      required("version", &kel::launcher::UpdateInfo::version),
      required("notes", &kel::launcher::UpdateInfo::notes),
      required("size", &kel::launcher::UpdateInfo::size),
      required("managed", &kel::launcher::UpdateInfo::managed),
  };
};

template <>
struct kel::json::Record<kel::launcher::TaskEvent> {
  static constexpr std::string_view name = "TaskEvent";
  static constexpr auto fields = std::tuple{
      required("game", &kel::launcher::TaskEvent::game),
      required("kind", &kel::launcher::TaskEvent::kind),
      optional("progress", &kel::launcher::TaskEvent::progress),
      required("done", &kel::launcher::TaskEvent::done),
      optional("error", &kel::launcher::TaskEvent::error),
      optional("damaged", &kel::launcher::TaskEvent::damaged),
  };
};

template <>
struct kel::json::Record<kel::launcher::GameEvent> {
  static constexpr std::string_view name = "GameEvent";
  static constexpr auto fields = std::tuple{
      required("game", &kel::launcher::GameEvent::game),
      required("running", &kel::launcher::GameEvent::running),
      optional("exit_code", &kel::launcher::GameEvent::exit_code),
      optional("error", &kel::launcher::GameEvent::error),
  };
};

template <>
struct kel::json::Record<kel::launcher::GameDetailView> {
  static constexpr std::string_view name = "GameDetailView";
  static constexpr auto fields = std::tuple{
      required("game", &kel::launcher::GameDetailView::game),
      required("achievements", &kel::launcher::GameDetailView::achievements),
      required("local", &kel::launcher::GameDetailView::local),
  };
};

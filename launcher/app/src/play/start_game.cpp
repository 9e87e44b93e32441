#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kel/api/platform.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/utf8.hpp"
#include "kel/install/lock.hpp"
#include "kel/install/paths.hpp"
#include "kel/install/state.hpp"
#include "kel/install/unfinished_work.hpp"
#include "commands/local_state.hpp"
#include "runtime/app_thread.hpp"
#include "state/install_folder.hpp"
#include "play/play.hpp"
#include "play/split_args.hpp"
#include "runtime/records.hpp"

namespace kel::launcher {

namespace {

// A game id names one folder or file: no "/", and a valid relative path.
std::expected<std::filesystem::path, std::string> join_game_id(const std::filesystem::path& base,
                                                               std::string_view game_id, std::string_view suffix) {
  if (game_id.find('/') != std::string_view::npos)
    return std::unexpected(install::fmt_path_error({install::PathErrorKind::BadChar, std::string(game_id), {}}));
  if (auto checked = install::check_relative_path(game_id); !checked)
    return std::unexpected(install::fmt_path_error(checked.error()));
  auto joined = install::join_relative(base, std::string(game_id) + std::string(suffix));
  if (!joined) return std::unexpected(install::fmt_path_error(joined.error()));
  return std::move(*joined);
}

// Why the folder cannot be locked to play: a task at work there, no folder
// (nothing installed), or the system's error for a folder that is there.
CommandError folder_refusal(const std::filesystem::path& dir, const std::error_code& error) {
  if (error == install::LockErrc::busy) return {"busy", "wait for the current task to finish"};
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
    return {"not_installed", "install the game first"};
  return command_error_from_io(fmt::format("open {}: {}", dir.string(), io_error_text(error)));
}

}  // namespace

std::expected<std::filesystem::path, std::string> game_data_dir(const std::filesystem::path& data_dir,
                                                                std::string_view game_id, std::int64_t user_id) {
  auto game = join_game_id(data_dir / "game-data", game_id, "");
  if (!game) return game;
  return *game / std::to_string(user_id);
}

std::expected<std::filesystem::path, std::string> game_log_path(const std::filesystem::path& data_dir,
                                                                std::string_view game_id) {
  return join_game_id(data_dir / "logs", game_id, ".log");
}

namespace {

// The game's slot in running_games, from the checks until its watcher runs.
// Unless the start completes, every way out gives it back, an exception
// included, so that no phantom running game refuses play, tasks and updates
// until restart: a game already started is ended (nobody would watch it),
// an opened session is closed, and a "game" event that told the front end
// it runs is followed by its end. Unless this run was announced, the ended
// run that the slot replaced gets its entry back while its watcher still
// reports, so that its watcher takes it out and sends that run's final
// event as if nothing had happened; once that watcher is done, the final
// event it held back is sent here.
class StartSlot {
 public:
  StartSlot(App& app, std::string game_id, std::shared_ptr<RunningGame> game, std::shared_ptr<RunningGame> replaced)
      : app_(app), game_id_(std::move(game_id)), game_(std::move(game)), replaced_(std::move(replaced)) {}
  StartSlot(const StartSlot&) = delete;
  StartSlot& operator=(const StartSlot&) = delete;
  ~StartSlot() {
    if (completed_) return;
    try {
      give_back();
    } catch (...) {
      // Nothing more can be done here; the exception in flight, if any, goes on.
    }
  }

  void session_opened(const ApiClient& api, std::int64_t session_id) { session_.emplace(api, session_id); }

  // Tells the page that the game runs, after the end of a run before it
  // that is still due (see watcher.cpp), and makes that older run's end old
  // news: from here on the page hears only of this run.
  void announce() {
    std::lock_guard order(game_event_order());
    app_.emit("game", write_game_event({game_id_, true, std::nullopt, std::nullopt}));
    announced_ = true;
    if (replaced_) {
      app_.with_state([&](AppState&) {
        replaced_->superseded = true;
        replaced_->unsent_end.reset();
      });
    }
  }
  void completed() { completed_ = true; }

 private:
  void give_back() {
    std::optional<std::int32_t> exit_code;
    // Out of the entry, so that waiting for its end holds no lock: force
    // quit, which takes this lock under the App lock, finds nothing to end.
    std::optional<LaunchedGame> process;
    install::InstallLock folder;
    {
      std::lock_guard lock(game_->lock);
      process = std::exchange(game_->process, std::nullopt);
      // Given up once the process is gone, as the watcher does.
      folder = std::move(game_->install_folder);
    }
    if (process) {
      terminate_game(*process);
      // Reaped here, as nobody watches it; a process that cannot die yet
      // keeps only this failing start waiting, with the slot still taken.
      process->job.wait_first();
      exit_code = game_exit_code(*process);
    }
    folder = {};
    game_->running.store(false);
    // A session opened for nothing is closed with no playtime, so it does
    // not stay open on the server. Its own failure changes nothing.
    if (session_) (void)report_session(session_->first, session_->second, 0, true);
    std::lock_guard order(game_event_order());
    std::optional<json::Value> replaced_end;
    app_.with_state([&](AppState& s) {
      auto entry = s.running_games.find(game_id_);
      if (entry == s.running_games.end() || entry->second != game_) return;
      // Once this run was announced, the page hears of its end and not of
      // the older run's.
      const bool older_end_due = replaced_ && !replaced_->superseded;
      if (older_end_due && !replaced_->removed) {
        entry->second = replaced_;
        return;
      }
      s.running_games.erase(entry);
      // Its watcher finished while this start held the slot and left its
      // end to us.
      if (older_end_due) replaced_end = std::exchange(replaced_->unsent_end, std::nullopt);
    });
    if (replaced_end) app_.emit("game", *replaced_end);
    if (announced_) app_.emit("game", write_game_event({game_id_, false, exit_code, std::nullopt}));
  }

  App& app_;
  const std::string game_id_;
  const std::shared_ptr<RunningGame> game_;
  const std::shared_ptr<RunningGame> replaced_;
  std::optional<std::pair<ApiClient, std::int64_t>> session_;
  bool announced_ = false;
  bool completed_ = false;
};

}  // namespace

std::expected<void, CommandError> start_game(App& app, std::string_view id) {
  const std::string game_id(id);
  // The game's slot in running_games is taken together with the checks, so
  // a second play of the same game that arrives while this one waits for the
  // server is refused as running instead of starting a second copy.
  auto game = std::make_shared<RunningGame>();
  std::shared_ptr<RunningGame> replaced;
  ApiClient api;
  Settings settings;
  User user;
  std::optional<CommandError> refused = app.with_state([&](AppState& s) -> std::optional<CommandError> {
    // A game started now would outlive the launcher that is replacing itself.
    if (s.update != UpdatePhase::none) return CommandError{"busy", std::string(kLauncherUpdating)};
    auto entry = s.running_games.find(game_id);
    if (entry != s.running_games.end() && entry->second->running.load())
      return CommandError{"running", "already running"};
    if (s.tasks.contains(game_id)) return CommandError{"busy", "wait for the current task to finish"};
    if (!s.user) return CommandError{"unauthorized", "sign in again"};
    api = s.api;
    settings = s.settings;
    user = *s.user;
    // An ended run whose watcher is still reporting is replaced (the slot
    // keeps it, to give it back should this start fail); that watcher then
    // leaves our entry alone.
    auto [slot, added] = s.running_games.try_emplace(game_id, game);
    if (!added) replaced = std::exchange(slot->second, game);
    return std::nullopt;
  });
  if (refused) return std::unexpected(std::move(*refused));
  StartSlot slot(app, game_id, game, std::move(replaced));

  // Everything that can fail without the server is decided before the play
  // session is opened, so a refused start leaves no session behind.
  auto install_dir = checked_install_dir(settings, game_id);
  if (!install_dir) return std::unexpected(std::move(install_dir.error()));
  // Lock the folder, read its state, check it. The lock is held from before
  // the state is read until the game has ended: a task of another launcher
  // process neither changes the files under the game nor is under way when
  // it starts. Everything of the start is reached beneath the locked
  // descriptor, so the game runs in the folder that is locked and whose
  // state was read, whatever the path names by then.
  auto folder_lock = install::lock_install_dir_to_play(*install_dir);
  if (!folder_lock) return std::unexpected(folder_refusal(*install_dir, folder_lock.error()));
  const int folder_fd = folder_lock->fd();
  {
    std::lock_guard lock(game->lock);
    game->install_folder = std::move(*folder_lock);
  }
  auto read = install::load_install_state_at(folder_fd);
  // A folder whose work did not finish holds neither release whole, and one
  // that cannot be read holds nothing known.
  if (auto blocked = play_blocker(game_id, *install_dir, read, install::unfinished_work_at(folder_fd)))
    return std::unexpected(std::move(*blocked));
  const std::optional<install::InstallState>& state = *read;
  if (!state || state->game != game_id || state->platform != kThisPlatform)
    return std::unexpected(CommandError{"not_installed", "install the game first"});
  GameSettings own = game_settings(settings, game_id);
  const auto& data_dir = app.environment().data_dir;
  auto game_data = game_data_dir(data_dir, game_id, user.id);
  if (!game_data) return std::unexpected(command_error_from_io(game_data.error()));
  auto log_path = game_log_path(data_dir, game_id);
  if (!log_path) return std::unexpected(command_error_from_io(log_path.error()));

  LaunchSpec spec;
  spec.log_path = *log_path;
  spec.install_dir = *install_dir;
  spec.install_dir_fd = folder_fd;
  spec.exe = state->exe;
  spec.manifest_args = state->args;
  spec.user_args = split_args(own.args);
  spec.user_env = own.env;
  if (auto program = game_program_path(spec); !program) return std::unexpected(command_error_from_io(program.error()));

  auto session = create_session(api, game_id, state->release_id, kThisPlatform);
  if (!session) return std::unexpected(command_error_from_api(session.error()));
  slot.session_opened(api, session->session_id);

  spec.kel_env = {
      {"KEL_API_URL", app.environment().server_url},
      {"KEL_SESSION", session->token},
      {"KEL_GAME", game_id},
      {"KEL_USER_ID", std::to_string(user.id)},
      {"KEL_USERNAME", user.username},
      {"KEL_DISPLAY_NAME", user.display_name},
      {"KEL_RELEASE", std::to_string(state->release_id)},
      {"KEL_VERSION", state->version},
      {"KEL_CHANNEL", session->channel},
      {"KEL_DATA_DIR", utf8_lossy(game_data->string())},
  };

  auto launched = launch_game(spec);
  if (!launched) return std::unexpected(command_error_from_io(launched.error()));
  {
    std::lock_guard lock(game->lock);
    game->process = std::move(*launched);
  }
  slot.announce();

  WatchedGame watched{&app, api_client_snapshot(app), game_id, game, session->session_id};
  auto watching = start_app_thread(app, [watched = std::move(watched)]() mutable { game_watcher(std::move(watched)); });
  // No thread to watch it: the slot ends the game rather than leave it unreported.
  if (!watching) return std::unexpected(command_error_from_io(watching.error()));
  slot.completed();
  return {};
}

}  // namespace kel::launcher

#include <fmt/format.h>

#include "kel/api/platform.hpp"
#include "kel/base/utf8.hpp"
#include "kel/install/paths.hpp"
#include "kel/install/state.hpp"
#include "app_thread.hpp"
#include "play/play.hpp"
#include "play/split_args.hpp"
#include "records.hpp"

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

std::expected<void, CommandError> start_game(App& app, std::string_view id) {
  const std::string game_id(id);
  // The game's slot in running_games is taken together with the checks, so
  // a second play of the same game that arrives while this one waits for the
  // server is refused as running instead of starting a second copy.
  auto game = std::make_shared<RunningGame>();
  ApiClient api;
  Settings settings;
  User user;
  std::optional<CommandError> refused = app.with_state([&](AppState& s) -> std::optional<CommandError> {
    auto entry = s.running_games.find(game_id);
    if (entry != s.running_games.end() && entry->second->running.load())
      return CommandError{"running", "already running"};
    if (s.tasks.contains(game_id)) return CommandError{"busy", "wait for the current task to finish"};
    if (!s.user) return CommandError{"unauthorized", "sign in again"};
    api = s.api;
    settings = s.settings;
    user = *s.user;
    // An ended run whose watcher is still reporting is replaced; that
    // watcher then leaves our entry alone.
    s.running_games.insert_or_assign(game_id, game);
    return std::nullopt;
  });
  if (refused) return std::unexpected(std::move(*refused));

  auto give_back = [&](CommandError error) -> std::expected<void, CommandError> {
    app.with_state([&](AppState& s) {
      auto entry = s.running_games.find(game_id);
      if (entry != s.running_games.end() && entry->second == game) s.running_games.erase(entry);
    });
    return std::unexpected(std::move(error));
  };

  // Everything that can fail without the server is decided before the play
  // session is opened, so a refused start leaves no session behind.
  auto install_dir = game_install_dir(settings, game_id);
  if (!install_dir) return give_back(command_error_from_io(install::fmt_path_error(install_dir.error())));
  auto state = load_install_state(*install_dir);
  if (!state || state->game != game_id || state->platform != kThisPlatform)
    return give_back({"not_installed", "install the game first"});
  GameSettings own = game_settings(settings, game_id);
  const auto& data_dir = app.environment().data_dir;
  auto game_data = game_data_dir(data_dir, game_id, user.id);
  if (!game_data) return give_back(command_error_from_io(game_data.error()));
  auto log_path = game_log_path(data_dir, game_id);
  if (!log_path) return give_back(command_error_from_io(log_path.error()));

  LaunchSpec spec;
  spec.log_path = *log_path;
  spec.install_dir = *install_dir;
  spec.exe = state->exe;
  spec.manifest_args = state->args;
  spec.user_args = split_args(own.args);
  spec.user_env = own.env;
  if (auto program = game_program_path(spec); !program) return give_back(command_error_from_io(program.error()));

  auto session = create_session(api, game_id, state->release_id, kThisPlatform);
  if (!session) return give_back(command_error_from_api(session.error()));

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
  if (!launched) {
    // The session was opened for nothing: close it with no playtime, so it
    // does not stay open on the server. Its own failure changes nothing.
    (void)report_session(api, session->session_id, 0, true);
    return give_back(command_error_from_io(launched.error()));
  }
  {
    std::lock_guard lock(game->lock);
    game->process = std::move(*launched);
  }
  app.emit("game", write_game_event({game_id, true, std::nullopt, std::nullopt}));

  WatchedGame watched{&app, api_client_snapshot(app), game_id, game, session->session_id};
  auto watching = start_app_thread(app, [watched = std::move(watched)]() mutable { game_watcher(std::move(watched)); });
  if (!watching) {
    // No thread to watch it: a game nobody reports on is not left running.
    std::optional<std::int32_t> exit_code;
    {
      std::lock_guard lock(game->lock);
      terminate_game(*game->process);
      exit_code = game_exit_code(*game->process);
    }
    game->running.store(false);
    (void)report_session(api, session->session_id, 0, true);
    auto failed = give_back(command_error_from_io(watching.error()));
    app.emit("game", write_game_event({game_id, false, exit_code, std::nullopt}));
    return failed;
  }
  return {};
}

}  // namespace kel::launcher

#pragma once
// Starting a game for the signed-in user, watching it until its job is
// empty while reporting its playtime, and force quit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kel/api/api_client.hpp"
#include "kel/launcher/app.hpp"
#include "kel/launcher/command_error.hpp"
#include "kel/launcher/watcher_timing.hpp"
#include "play/running_game.hpp"

namespace kel::launcher {

// The folders of a start under the data folder, for a game id that passes
// as one folder name.
std::expected<std::filesystem::path, std::string> game_data_dir(const std::filesystem::path& data_dir,
                                                                std::string_view game_id, std::int64_t user_id);
std::expected<std::filesystem::path, std::string> game_log_path(const std::filesystem::path& data_dir,
                                                                std::string_view game_id);

// The body of "play": refuses what cannot start, opens the play session,
// starts the game in its job, registers it, emits "game" (running) and
// starts its watcher. Blocking: it waits for the session request, so run it
// on the blocking pool.
std::expected<void, CommandError> start_game(App& app, std::string_view game_id);

struct WatchedGame {
  App* app = nullptr;
  ApiClient api;
  std::string game_id;
  std::shared_ptr<RunningGame> game;
  std::int64_t session_id = 0;
};

// The watcher thread's body: polls the job, sends a heartbeat after each
// interval of play, then the end report; removes its own entry and emits the
// final "game" event, unless a newer start of the game has taken its place.
void game_watcher(WatchedGame watched);

// Keeps the "game" events in the order of the runs they tell of: held from
// the App-lock section that decides an event is due until it is sent, and
// around a start's announcement. Taken before the App lock, never after.
std::mutex& game_event_order();

// Kills every process of the game's job and returns without waiting for
// them to end. The caller holds the App lock.
void force_quit_game(RunningGame& game);
// The force_quit command: a game id without an entry is no error.
void force_quit(App& app, std::string_view game_id);

}  // namespace kel::launcher

#include <atomic>
#include <thread>

#include "play/play.hpp"
#include "runtime/records.hpp"

namespace kel::launcher {

namespace {

std::atomic<std::int64_t> poll_ms{1000};
std::atomic<std::int64_t> heartbeat_s{300};

std::int64_t whole_seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

WatcherTiming watcher_timing() {
  return {std::chrono::milliseconds(poll_ms.load()), std::chrono::seconds(heartbeat_s.load())};
}

void set_watcher_timing_for_testing(WatcherTiming timing) {
  poll_ms.store(timing.poll.count());
  heartbeat_s.store(timing.heartbeat.count());
}

void game_watcher(WatchedGame watched) {
  const WatcherTiming timing = watcher_timing();
  RunningGame& game = *watched.game;
  auto interval_start = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(timing.poll);
    bool alive = false;
    {
      std::lock_guard lock(game.lock);
      alive = game.process && game_alive(*game.process);
    }
    if (!alive) break;
    if (whole_seconds_since(interval_start) < timing.heartbeat.count()) continue;
    // A refused heartbeat keeps the interval, so the next pass sends the
    // larger count again.
    if (report_session(watched.api, watched.session_id, whole_seconds_since(interval_start), false))
      interval_start = std::chrono::steady_clock::now();
  }
  // The folder is free before the game stops counting as running, so a task
  // that the ended game no longer refuses is not refused by its lock either.
  {
    std::lock_guard lock(game.lock);
    game.install_folder = {};
  }
  game.running.store(false);

  std::optional<std::int32_t> exit_code;
  {
    std::lock_guard lock(game.lock);
    if (game.process) exit_code = game_exit_code(*game.process);
  }
  std::optional<CommandError> error;
  if (auto ended = report_session(watched.api, watched.session_id, whole_seconds_since(interval_start), true); !ended)
    error = command_error_from_api(ended.error());

  // A newer start of the same game may have taken the slot while the end
  // report was under way: its entry and its state are not ours to touch.
  watched.app->with_state([&](AppState& s) {
    game.removed = true;
    auto entry = s.running_games.find(watched.game_id);
    if (entry != s.running_games.end() && entry->second == watched.game) s.running_games.erase(entry);
  });
  // Every run ends with its event, also one whose newer start already runs:
  // the front end takes the running state from the library it reloads on
  // each "game" event, which then shows the newer run, and learns from this
  // event how the older one ended.
  watched.app->emit("game", write_game_event({watched.game_id, false, exit_code, error}));
}

void force_quit_game(RunningGame& game) {
  // Only the kill: a process that cannot die yet (stuck in a driver, on a
  // dead network disk) ends when it can, and the watcher reports that end.
  // Nothing waits for it here, under the App lock on the window's thread.
  std::lock_guard lock(game.lock);
  if (game.process) terminate_game(*game.process);
}

void force_quit(App& app, std::string_view game_id) {
  app.with_state([&](AppState& s) {
    auto entry = s.running_games.find(std::string(game_id));
    if (entry != s.running_games.end()) force_quit_game(*entry->second);
  });
}

}  // namespace kel::launcher

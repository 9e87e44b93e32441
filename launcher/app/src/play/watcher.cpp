#include <atomic>
#include <mutex>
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

// Why a game's "game" events cannot be lost or come out of order:
// - Whoever decides, under the App lock, that an end is due (a watcher whose
//   entry is still the game's, a start giving its slot back) holds this lock
//   from before that decision until the event is sent, and a start holds it
//   to announce its run. A newer start that registers after such a decision
//   therefore announces only once that end has gone out: an older run's
//   "running: false" never follows a newer run's "running: true", however
//   late the older thread gets to send it.
// - A start announces its run and marks the run it replaced as superseded
//   in one section under this lock. From then on that older run's end is
//   never sent, by its watcher or by anyone it left its event with, however
//   the newer run goes on: its own end, or the newer start's giving back of
//   its slot, tells the page that the game no longer runs.
// - A watcher that finds a newer start that has not announced yet in its
//   slot sends nothing and leaves its event with its entry, both under the
//   App lock. That start either announces, and its own run's events tell
//   the truth from then on, or gives the slot back under the App lock:
//   while the older watcher still reports, its entry goes back into the
//   table for that watcher to take out and tell its end; once the watcher
//   is done, the start sends the event it left. Each end is decided once,
//   by exactly one of the two.
// One lock for every game: these events are few, and whoever holds it waits
// only for the App lock (always taken after it) and for the sending.
std::mutex& game_event_order() {
  static std::mutex order;
  return order;
}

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

  // The page shows a game as running or not from its last "game" event, so
  // this run's end is told only while no newer run of the game is
  // registered; a newer start that has not announced itself yet holds it
  // and sends it only if it fails, and once a newer run has been announced
  // it is never told (that run has an end of its own to tell).
  json::Value end = write_game_event({watched.game_id, false, exit_code, error});
  std::lock_guard order(game_event_order());
  const bool newest = watched.app->with_state([&](AppState& s) {
    game.removed = true;
    if (game.superseded) return false;
    auto entry = s.running_games.find(watched.game_id);
    if (entry == s.running_games.end()) return true;
    if (entry->second != watched.game) {
      game.unsent_end = std::move(end);
      return false;
    }
    s.running_games.erase(entry);
    return true;
  });
  if (newest) watched.app->emit("game", end);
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

#pragma once
// One started game, shared by App.running_games, its watcher and force quit:
// the game's process and job behind a lock of their own, the install
// folder's lock held shared while the game runs, and the flag that says
// whether the job's last process is still alive. The flag is read under the
// App lock and cleared by the watcher without any lock.

#include <atomic>
#include <mutex>
#include <optional>

#include "kel/install/lock.hpp"
#include "kel/json/json.hpp"
#include "play/launch.hpp"

namespace kel::launcher {

struct RunningGame {
  std::mutex lock;
  // Guarded by `lock`. None while the start that reserved this entry is
  // still under way, and once a failed start has taken it back to end it.
  std::optional<LaunchedGame> process;
  // Guarded by `lock`. Keeps the tasks of other launcher processes out of
  // the install folder; given up once the job is empty, before `running`
  // is cleared.
  install::InstallLock install_folder;
  std::atomic<bool> running{true};
  // Guarded by the App lock. Set when its watcher is done with
  // running_games (its entry taken out, or found replaced by a newer start):
  // nothing puts it back after that.
  bool removed = false;
  // Guarded by the App lock. The final "game" event that its watcher held
  // back because a newer start of the game had taken the slot: should that
  // start fail, it sends this in its place.
  std::optional<json::Value> unsent_end;
  // Guarded by the App lock. Set when a newer start of the game has told the
  // page that it runs: this run's end is old news from then on and is never
  // sent, so that the page's last word on the game is the newer run's.
  bool superseded = false;
};

}  // namespace kel::launcher

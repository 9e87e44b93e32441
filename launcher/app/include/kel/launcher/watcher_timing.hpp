#pragma once
// How often a running game's watcher looks at its job and reports playtime;
// the headless driver shortens both for tests.

#include <chrono>

namespace kel::launcher {

struct WatcherTiming {
  std::chrono::milliseconds poll{1000};
  std::chrono::seconds heartbeat{300};
};
WatcherTiming watcher_timing();
// Tests shorten the heartbeat interval (and the poll) here.
void set_watcher_timing_for_testing(WatcherTiming timing);

}  // namespace kel::launcher

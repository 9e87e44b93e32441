#pragma once
// One started game as the command layer sees it: the flag that says whether
// the game's last process is still alive. Game launching keeps the game's
// process and job here too, behind a lock of their own; the flag is read and
// cleared without that lock.

#include <atomic>

namespace kel::launcher {

struct RunningGame {
  std::atomic<bool> running{true};
};

}  // namespace kel::launcher

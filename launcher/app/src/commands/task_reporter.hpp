#pragma once
// The progress reporter of one task: turns the engine's reports into "task"
// events, letting through at most one report of the counting stages
// ("verifying", "downloading", "applying") per 150 ms; stage changes always
// pass. Dropped reports are not kept for later.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "kel/install/progress.hpp"
#include "kel/json/json.hpp"

namespace kel::launcher {

class TaskReporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Send = std::function<void(const json::Value& payload)>;

  static constexpr std::chrono::milliseconds kWindow{150};

  TaskReporter(Send send, std::string game, std::string kind,
               Clock clock = [] { return std::chrono::steady_clock::now(); });

  // From any thread of the engine; the event leaves while the reporter's own
  // lock is held, so events keep the order in which reports took the lock.
  void report_progress(const install::Progress& report);

 private:
  Send send_;
  std::string game_;
  std::string kind_;
  Clock clock_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_emit_;
};

}  // namespace kel::launcher

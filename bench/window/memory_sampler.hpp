#pragma once
// The highest memory of one process while something runs: a thread reads
// its /proc/<pid>/smaps_rollup at a steady rate, each figure's peak kept on
// its own (the RSS, PSS and USS peaks need not come at one moment).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "process_memory.hpp"

namespace kel::bench {

// RSS, PSS and USS of `pid` now, from smaps_rollup; zeros when it is gone.
Pages read_rollup(pid_t pid);

class MemorySampler {
 public:
  MemorySampler(pid_t pid, std::chrono::milliseconds every);
  ~MemorySampler();
  MemorySampler(const MemorySampler&) = delete;
  MemorySampler& operator=(const MemorySampler&) = delete;

  // The peaks since the start, or since the last call, which starts anew.
  Pages take_peak();
  int samples();

 private:
  void run();

  const pid_t pid_;
  const std::chrono::milliseconds every_;
  std::mutex mutex_;
  Pages peak_;
  int samples_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kel::bench

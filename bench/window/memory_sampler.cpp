/*
 * A background thread polls one process's memory figures and folds them into running maxima, which
 * take_peak hands out and clears while the sample count runs on. mutex_ guards both, and stop_
 * ends the loop.
 */
#include "memory_sampler.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kel::bench {

Pages read_rollup(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Pages pages;
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string field = line.substr(0, colon);
    const long kb = std::strtol(line.c_str() + colon + 1, nullptr, 10);
    if (field == "Rss") pages.rss = kb;
    if (field == "Pss") pages.pss = kb;
    if (field == "Private_Clean" || field == "Private_Dirty") pages.uss += kb;
  }
  return pages;
}

// thread_ is the last member declared, so all that run() uses is initialised before the thread
// starts.
MemorySampler::MemorySampler(pid_t pid, std::chrono::milliseconds every)
    : pid_(pid), every_(every), thread_([this] { run(); }) {}

MemorySampler::~MemorySampler() {
  stop_ = true;
  // run() checks stop_ between sleeps, so joining can take about one interval.
  thread_.join();
}

Pages MemorySampler::take_peak() {
  std::lock_guard lock(mutex_);
  Pages peak = peak_;
  peak_ = {};
  return peak;
}

int MemorySampler::samples() {
  std::lock_guard lock(mutex_);
  return samples_;
}

void MemorySampler::run() {
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    const Pages now = read_rollup(pid_);
    {
      std::lock_guard lock(mutex_);
      peak_.rss = std::max(peak_.rss, now.rss);
      peak_.pss = std::max(peak_.pss, now.pss);
      peak_.uss = std::max(peak_.uss, now.uss);
      ++samples_;
    }
    // Counts from the planned time, not from now, so reading time does not add up to drift.
    next += every_;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace kel::bench

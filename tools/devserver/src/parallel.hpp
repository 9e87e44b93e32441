#pragma once
// Runs fn(0) .. fn(count - 1) on a few threads; for start-up work (hashing,
// compressing, making patches) whose items are independent.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace kel::devserver {

template <class Fn>
void parallel_for(std::size_t count, Fn&& fn) {
  // External patch tools hold whole files in memory; a few at a time is enough.
  std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  threads = std::min(threads, count);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) fn(i);
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  if (count > 0) work();
  for (auto& t : pool) t.join();
}

}  // namespace kel::devserver

/*
 * Runs one function on several threads at once and returns when all have ended. What the function
 * throws becomes an error code, handed to `on_fault` on the thread that threw, so `on_fault` must
 * bear calls from several threads at once. Dividing the items is left to the function; only the
 * number of threads is chosen here.
 */
#include "workers.hpp"

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace kel::install {

namespace {

// With a cap of 4 and 10 items, a wish of 0 gives 1 and a wish of 100 gives 4; with 3 items 100
// gives 3, and with no items the result is 0.
std::size_t bounded(std::uint64_t wanted, std::size_t cap, std::size_t items) {
  std::uint64_t n = std::max<std::uint64_t>(wanted, 1);
  n = std::min<std::uint64_t>(n, cap);
  return std::min<std::size_t>(static_cast<std::size_t>(n), items);
}

void guarded(const std::function<void()>& work, const std::function<void(std::error_code)>& on_fault) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    on_fault(std::make_error_code(std::errc::not_enough_memory));
  } catch (const std::system_error& e) {
    on_fault(e.code());
  } catch (...) {
    on_fault(std::make_error_code(std::errc::io_error));
  }
}

}  // namespace

std::size_t download_worker_count(std::uint64_t concurrency, std::size_t items) {
  return bounded(concurrency, kMaxStageWorkers, items);
}
std::size_t build_worker_count(std::uint64_t concurrency, std::size_t items) {
  return bounded(concurrency, kMaxBuildWorkers, items);
}
std::size_t hash_worker_count(std::uint64_t concurrency, std::size_t items) {
  return bounded(concurrency, kMaxStageWorkers, items);
}

void run_workers(std::size_t count, const std::function<void()>& work,
                 const std::function<void(std::error_code)>& on_fault) {
  std::vector<std::thread> threads;
  // Reserving only spares regrowth: emplace_back can still grow the vector, so a failure here is
  // let go.
  try {
    threads.reserve(count);
  } catch (...) {
  }
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads.emplace_back([&] { guarded(work, on_fault); });
    } catch (...) {
      break;  // the workers that did start share the items
    }
  }
  if (threads.empty() && count > 0) guarded(work, on_fault);
  for (auto& t : threads) t.join();
}

}  // namespace kel::install

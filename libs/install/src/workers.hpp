#pragma once
// Scoped worker threads for one stage of the install engine. A worker that
// throws, or a thread that cannot be started, becomes a failure value of the
// stage instead of ending the process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <system_error>

namespace kel::install {

// Upper bound on the threads of one stage, whatever the settings ask for.
inline constexpr std::size_t kMaxStageWorkers = 32;
inline constexpr std::size_t kMaxBuildWorkers = 4;

// Worker counts from the settings' `concurrency`: 0 counts as 1, and no stage
// starts more workers than it has items.
std::size_t download_worker_count(std::uint64_t concurrency, std::size_t items);
std::size_t build_worker_count(std::uint64_t concurrency, std::size_t items);
std::size_t hash_worker_count(std::uint64_t concurrency, std::size_t items);

// Runs `work` on `count` threads and waits for all of them. `on_fault` gets the
// error of a worker that threw (std::bad_alloc as ENOMEM) or of a thread that
// could not be started; when not even one thread starts, `work` runs on the
// calling thread instead.
void run_workers(std::size_t count, const std::function<void()>& work,
                 const std::function<void(std::error_code)>& on_fault);

}  // namespace kel::install

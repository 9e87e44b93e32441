/*
 * Runs queued work on a fixed set of threads that share one queue, guarded by one mutex.
 */
#include "kel/launcher/async_runtime.hpp"

namespace kel::launcher {

AsyncRuntime::AsyncRuntime(std::size_t workers) {
  // With no worker, queued work would never run.
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { worker(); });
}

AsyncRuntime::~AsyncRuntime() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a worker about to sleep cannot miss the wake-up.
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void AsyncRuntime::spawn(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  ready_.notify_one();
}

void AsyncRuntime::worker() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Reached empty only when stopping, so work already queued still runs first.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

}  // namespace kel::launcher

#pragma once
// The workers on which the commands that wait for the server run, so that the
// main thread (window and inline commands) never waits for them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kel::launcher {

class AsyncRuntime {
 public:
  explicit AsyncRuntime(std::size_t workers);
  // Finishes the queued work, then joins the workers.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  void spawn(std::function<void()> work);

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kel::launcher

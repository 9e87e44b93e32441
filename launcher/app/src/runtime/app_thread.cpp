#include "runtime/app_thread.hpp"

#include <thread>
#include <utility>

namespace kel::launcher {

std::expected<void, std::error_code> start_detached_thread(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
}

std::expected<void, std::error_code> start_app_thread(App& app, std::function<void()> work,
                                                      const ThreadStarter& start) {
  app.app_thread_started();
  // The work is moved out of the thread's function object and dropped before
  // the thread stops counting: nothing it owns outlives the count.
  auto started = start([&app, work = std::move(work)]() mutable {
    std::function<void()> body = std::exchange(work, nullptr);
    body();
    body = nullptr;
    app.app_thread_ended();
  });
  if (!started) app.app_thread_ended();
  return started;
}

}  // namespace kel::launcher

#pragma once
// Detached threads that work on App (task workers, game watchers), counted
// in App until they have ended.

#include <expected>
#include <functional>
#include <system_error>

#include "kel/launcher/app.hpp"

namespace kel::launcher {

// Starts `work` on a new detached thread; fails when the system cannot make one.
using ThreadStarter = std::function<std::expected<void, std::error_code>(std::function<void()> work)>;
std::expected<void, std::error_code> start_detached_thread(std::function<void()> work);

// Starts `work` through `start`, counted in App from before the start until
// the work has returned and everything it owned is gone. When no thread can
// be made, the count is given back and the error returned.
std::expected<void, std::error_code> start_app_thread(App& app, std::function<void()> work,
                                                      const ThreadStarter& start = start_detached_thread);

}  // namespace kel::launcher

#pragma once
// Waits for a condition that another thread or process brings about. The
// limit only ends a wait for something that never comes: on a loaded machine
// what is awaited may take many seconds.

#include <chrono>
#include <functional>
#include <thread>

namespace kel::test_support {

inline bool eventually(const std::function<bool()>& check,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return check();
}

}  // namespace kel::test_support

#pragma once
// What the process tests look at from outside: /proc, files the scripts
// write, and a condition that becomes true within a time.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "kel/testing/temp_dir.hpp"

namespace kel::platform::testing {

inline bool eventually(const std::function<bool()>& check,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return check();
}

// The fields of /proc/<pid>/stat after the command name; empty when gone.
inline std::string stat_after_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos ? std::string() : text.substr(close + 2);
}

// Alive and not a zombie.
inline bool process_runs(pid_t pid) {
  std::string rest = stat_after_name(pid);
  return !rest.empty() && rest[0] != 'Z';
}

// Zombies whose parent is this process: children nobody has reaped.
inline int zombies_of_ours() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string rest = stat_after_name(std::stoi(name));
    if (rest.size() > 2 && rest[0] == 'Z' && rest.compare(2, self.size() + 1, self + " ") == 0) ++count;
  }
  return count;
}

inline pid_t read_pid(const std::filesystem::path& file) {
  std::string text = kel::test_support::read_file(file);
  return text.empty() || text.back() != '\n' ? 0 : std::stoi(text);
}

}  // namespace kel::platform::testing

#pragma once
// What the install engine is handed for one run.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "kel/api/api_client.hpp"
#include "kel/api/platform.hpp"
#include "kel/install/progress.hpp"

namespace kel::install {

struct InstallContext {
  std::filesystem::path root;  // the install folder
  std::string game;            // the game id the run is for
  ApiClient api;               // for the plan request
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  ProgressReporter reporter = [](const Progress&) {};
  std::uint64_t concurrency = 6;  // 0 counts as 1
  Platform platform = kThisPlatform;

  bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
  void report(const Progress& p) const {
    if (reporter) reporter(p);
  }
};

}  // namespace kel::install

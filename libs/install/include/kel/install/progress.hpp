#pragma once
// The install engine's progress reports, tagged by stage.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "kel/json/reader.hpp"

namespace kel::install {

struct Progress {
  struct Planning {};
  struct Verifying {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  struct Downloading {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
  };
  struct Applying {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  struct Committing {};
  struct Done {
    std::string version;
  };

  std::variant<Planning, Verifying, Downloading, Applying, Committing, Done> stage;

  // "planning", "verifying", "downloading", "applying", "committing", "done".
  const char* stage_name() const;
  // {"stage":"...", then the variant's keys in order}.
  json::Value to_json() const;
};

// Called from the driver's thread and from every worker thread of a run.
using ProgressReporter = std::function<void(const Progress&)>;

}  // namespace kel::install

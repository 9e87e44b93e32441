// The reporter's throttle: one counting report per 150 ms, stage changes
// always, dropped reports never sent later.

#include <gtest/gtest.h>

#include "commands/task_reporter.hpp"

using namespace kel::launcher;
using kel::install::Progress;
using namespace std::chrono_literals;

namespace {

TEST(TaskReporter, LetsOneCountingReportThroughPer150Milliseconds) {
  struct Step {
    std::chrono::milliseconds at;
    Progress report;
    bool sent;
  };
  const Progress downloading{Progress::Downloading{1, 10, 0, 1}};
  const Progress verifying{Progress::Verifying{1, 10}};
  const Progress applying{Progress::Applying{1, 10}};
  const Step steps[] = {
      {0ms, downloading, true},    // the first counting report: the window starts a second back
      {149ms, downloading, false}, // 149 ms after the last sent event
      {150ms, downloading, true},  // 150 ms after it
      {160ms, Progress{Progress::Planning{}}, true},  // stage changes always pass
      {260ms, downloading, false},                    // ... and restart the window
      {310ms, applying, true},
      {320ms, verifying, false},
      {330ms, Progress{Progress::Committing{}}, true},
      {331ms, Progress{Progress::Done{"1.0"}}, true},
      {200ms, applying, false},  // a clock reading before the last event counts as 0 ms
      {481ms, verifying, true},
  };
  const auto origin = std::chrono::steady_clock::time_point() + 10s;
  auto now = origin;
  std::vector<std::string> sent;
  TaskReporter reporter([&](const kel::json::Value& payload) { sent.push_back(kel::json::write_compact(payload)); },
                        "demo", "installing", [&] { return now; });
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    now = origin + step.at;
    reporter.report_progress(step.report);
    if (step.sent)
      expected.push_back(R"({"game":"demo","kind":"installing","progress":)" +
                         kel::json::write_compact(step.report.to_json()) +
                         R"(,"done":false,"error":null,"damaged":null})");
  }
  EXPECT_EQ(sent, expected);
}

}  // namespace

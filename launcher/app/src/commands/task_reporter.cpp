/*
 * Each report is timed, judged and sent under one mutex, with last_emit_ as the only state that
 * changes between reports.
 */
#include "commands/task_reporter.hpp"

#include <variant>

#include "runtime/records.hpp"

namespace kel::launcher {
namespace {

bool counting_stage(const install::Progress& report) {
  return std::holds_alternative<install::Progress::Verifying>(report.stage) ||
         std::holds_alternative<install::Progress::Downloading>(report.stage) ||
         std::holds_alternative<install::Progress::Applying>(report.stage);
}

}  // namespace

TaskReporter::TaskReporter(Send send, std::string game, std::string kind, Clock clock)
    : send_(std::move(send)), game_(std::move(game)), kind_(std::move(kind)), clock_(std::move(clock)) {
  // One second back is more than the 150 ms window, so the first report passes even when it is of
  // a counting stage.
  last_emit_ = clock_() - std::chrono::seconds(1);
}

void TaskReporter::report_progress(const install::Progress& report) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  if (counting_stage(report)) {
    const auto since = now > last_emit_ ? std::chrono::duration_cast<std::chrono::milliseconds>(now - last_emit_)
                                        : std::chrono::milliseconds(0);
    if (since < kWindow) return;
  }
  // Stage changes restart the window too: after one sent at 1000 ms, a downloading report at 1100
  // is dropped and one at 1150 passes.
  last_emit_ = now;
  send_(write_task_event(TaskEvent{game_, kind_, report, false, std::nullopt, std::nullopt}));
}

}  // namespace kel::launcher

#pragma once
// The headless driver's protocol: one JSON object a line in,
// {"id": ANY, "cmd": NAME, "args": {...}}; one JSON line out per answer,
// {"id": ..., "ok": VALUE} or {"id": ..., "err": VALUE}, in the order the
// answers come, and one per event, {"event": NAME, "payload": ...}.

#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kel/launcher/app.hpp"
#include "kel/launcher/dispatcher.hpp"

namespace kel::cmd {

class CommandDriver final : public launcher::Shell {
 public:
  CommandDriver(launcher::Dispatcher& dispatcher, std::FILE* out) : dispatcher_(dispatcher), out_(out) {}

  // One input line; blank lines are skipped.
  void handle_line(std::string_view line);

  // Nothing left to wait for: every command answered, no task registered or
  // still ending, no game running or still being reported.
  bool idle();

  // An exit asked for by a command (the launcher update), if any.
  std::optional<int> exit_requested() const;

  void emit(std::string_view event, const json::Value& payload) override;
  void request_exit(int code) override;

  // Writes one line and flushes it.
  void print(const std::string& line);
  // Writes one line of these pieces and flushes it.
  void print(std::initializer_list<std::string_view> pieces);
  void answered() { --pending_; }

 private:
  // {"id": ID, "err": TEXT} for a line that is not a command.
  void refuse(const json::Value& id, std::string_view text);

  launcher::Dispatcher& dispatcher_;
  std::FILE* out_;
  std::mutex out_mutex_;
  std::atomic<int> pending_ = 0;
  std::atomic<int> exit_code_ = -1;
  std::atomic<bool> exit_requested_ = false;
};

}  // namespace kel::cmd

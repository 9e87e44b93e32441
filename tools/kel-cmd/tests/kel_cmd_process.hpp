#pragma once
// Runs kel-cmd as a real process with private XDG folders, writes command
// lines to it and reads its answer and event lines back.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kel/platform/child_process.hpp"

namespace kel::cmd::testing {

using Json = nlohmann::ordered_json;

// A command's answer: its value, or (for the assertion's message) what came
// instead.
inline Json ok(const Json& answer) { return answer.contains("ok") ? answer["ok"] : Json{{"not ok", answer}}; }
inline Json err(const Json& answer) { return answer.contains("err") ? answer["err"] : Json{{"not err", answer}}; }

struct KelCmdOptions {
  std::filesystem::path home;  // XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME go below it
  std::string server;          // --server
  std::map<std::string, std::string> env;  // more variables
  std::vector<std::string> args;           // more command-line options
  // The capacity of the pipe that carries kel-cmd's output (the system's
  // default when none), so that a test can make its writes wait.
  std::optional<int> output_capacity = std::nullopt;
};

class KelCmdProcess {
 public:
  static std::expected<KelCmdProcess, std::string> start(const KelCmdOptions& options);
  KelCmdProcess(KelCmdProcess&& other) noexcept;
  KelCmdProcess& operator=(KelCmdProcess&&) = delete;
  KelCmdProcess(const KelCmdProcess&) = delete;
  ~KelCmdProcess();

  // Writes one raw line.
  void write_line(const std::string& line);
  // Sends {"id": N, "cmd": name, "args": args} and returns N.
  int send(const std::string& name, const Json& args = Json::object());
  // The answer line for `id` ({"id", "ok"|"err"}); events read meanwhile are kept.
  std::optional<Json> answer(int id, std::chrono::seconds timeout = std::chrono::seconds(120));
  // send, then answer.
  Json call(const std::string& name, const Json& args = Json::object());
  // Reads until an event matches, keeping every event read on the way.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& match,
                                 std::chrono::seconds timeout = std::chrono::seconds(180));
  // The payloads of the "task" events of `game` read so far, from `from` on.
  std::vector<Json> task_events(const std::string& game) const;
  // The payloads of every event named `name` read so far.
  std::vector<Json> events_named(const std::string& name) const;
  void clear_events() { events_.clear(); }

  // The output pipe's capacity, and the bytes written to it not yet read.
  int output_capacity() const { return output_capacity_; }
  std::size_t output_waiting() const;
  // Whether the process has exited (it is reaped then).
  bool exited();
  // The end of input, without reading anything.
  void close_input();

  // Closes standard input and waits for the exit; the exit code, or -1.
  int finish(std::chrono::seconds timeout = std::chrono::seconds(180));
  // Every line read after finish (answers and events not yet consumed).
  const std::vector<Json>& rest() const { return rest_; }

 private:
  KelCmdProcess() = default;
  std::optional<Json> read_line(std::chrono::steady_clock::time_point deadline);

  std::optional<platform::ChildProcess> child_;
  int exit_status_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int output_capacity_ = 0;
  int next_id_ = 1;
  std::string buffer_;
  std::vector<Json> events_;
  std::map<int, Json> answers_;
  std::vector<Json> rest_;
};

}  // namespace kel::cmd::testing

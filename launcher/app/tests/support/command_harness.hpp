/*
 * Lets a test call launcher commands by name and get each answer as one string. call() gives the
 * dispatcher a shared answer object and waits on its future, which resolve or reject fills with an
 * "ok:" or "err:" prefix. Events of the app go to a recording shell as name and compact JSON. Work
 * may go on after its command has answered, so wait_for_tasks polls until the app reports no more
 * threads, and the destructor does this before it detaches the shell.
 */
#pragma once
// An App in a temporary folder with a shell that records events, and a
// dispatcher with the launcher's commands, for tests that call commands
// without a window.

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kel/launcher/app.hpp"
#include "kel/launcher/dispatcher.hpp"
#include "kel/testing/temp_dir.hpp"

namespace kel::test {

using test_support::TempDir;

class RecordingShell final : public launcher::Shell {
 public:
  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), json::write_compact(payload));
  }
  void request_exit(int) override {}
  // Returns a copy made under the lock, so a test can walk through it while other threads go on
  // emitting.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Good for one call: a second resolve or reject, or a second future(), throws std::future_error.
class FutureAnswer final : public launcher::Answer {
 public:
  void resolve(std::string json) override { promise_.set_value("ok:" + json); }
  void reject(std::string json) override { promise_.set_value("err:" + json); }
  std::future<std::string> future() { return promise_.get_future(); }

 private:
  std::promise<std::string> promise_;
};

struct CommandHarness {
  TempDir temp;
  launcher::App app;
  launcher::AsyncRuntime runtime{2};
  launcher::Dispatcher dispatcher{app, runtime};
  RecordingShell shell;

  explicit CommandHarness(std::string server = "http://127.0.0.1:9",
                          launcher::TokenProtection protection = launcher::TokenProtection({}))
      : app(launcher::AppEnvironment{temp / "config", temp / "data", server, std::move(protection)},
            launcher::AppState{new_api_client(server, std::nullopt), launcher::Settings{temp / "games", 6, {}},
                               std::nullopt, {}, {}, {}, {}}) {
    launcher::register_commands(dispatcher);
    app.attach_shell(&shell);
  }
  // `shell` is declared after `app` and so destroyed before it; the app must have dropped its
  // pointer by then, and no task may still be emitting.
  ~CommandHarness() {
    wait_for_tasks();
    app.attach_shell(nullptr);
  }

  // "ok:JSON" or "err:JSON".
  std::string call(const std::string& name, const std::string& args = "{}") {
    auto answer = std::make_shared<FutureAnswer>();
    auto future = answer->future();
    // An unknown command never fills the answer, so waiting for the future would block for ever.
    if (!dispatcher.dispatch_command(name, json::Value::parse(args), answer)) return "unknown";
    return future.get();
  }

  void wait_for_tasks() {
    // Waits at most 3000 times 10 ms, about 30 seconds, and then returns without reporting that
    // threads are left.
    for (int i = 0; i < 3000 && app.app_threads() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::size_t task_count() {
    return app.with_state([](launcher::AppState& s) { return s.tasks.size(); });
  }
};

}  // namespace kel::test

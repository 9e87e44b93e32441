#pragma once
// The launcher's one shared state, behind one mutex. Holders take the lock
// briefly, copy what they need and release it; nothing waits for the server
// or for install work while holding it.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kel/api/api_client.hpp"
#include "kel/api/user.hpp"
#include "kel/json/json.hpp"
#include "kel/launcher/media_cache.hpp"
#include "kel/launcher/settings.hpp"
#include "kel/launcher/token_protection.hpp"

namespace kel::launcher {

struct LauncherRelease;  // the self-update's release record
struct RunningGame;      // a started game, owned by game launching
class MediaFetches;      // the media command's fetches under way

struct TaskEntry {
  std::string kind;  // "installing", "verifying", "repairing" or "uninstalling"
  std::shared_ptr<std::atomic<bool>> cancel;
};

// Where the launcher is in replacing itself: from the start of an apply until
// it fails, and from its success until the program ends, nothing may start
// that would outlive the launcher.
enum class UpdatePhase {
  none,
  applying,    // an apply downloads, checks and swaps in the new build
  restarting,  // the new build runs and the launcher is asked to end
};

// The refusal of a game start or a task while the phase is not none.
inline constexpr std::string_view kLauncherUpdating = "the launcher is being updated";

struct AppState {
  ApiClient api;
  Settings settings;
  std::optional<User> user;
  std::shared_ptr<const LauncherRelease> pending_update;
  std::unordered_map<std::string, TaskEntry> tasks;
  std::unordered_map<std::string, std::shared_ptr<RunningGame>> running_games;
  MediaCache media_cache;  // media hash -> data URL
  UpdatePhase update = UpdatePhase::none;
  std::shared_ptr<MediaFetches> media_fetches = nullptr;  // made by the first media call
};

// Where events and the exit request go: the window's bridge, or the
// headless driver. Called from any thread; a failure to deliver is ignored.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
  virtual void request_exit(int code) = 0;
};

// Where the launcher's files live and which server it talks to; fixed at
// start-up and read without the lock.
struct AppEnvironment {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  std::string server_url;  // the built-in server base address
  TokenProtection protection;
};

class App {
 public:
  App(AppEnvironment environment, AppState state)
      : environment_(std::move(environment)), state_(std::move(state)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppEnvironment& environment() const { return environment_; }

  // The shell is attached once, before the first command runs.
  void attach_shell(Shell* shell) { shell_.store(shell); }
  void emit(std::string_view event, const json::Value& payload) {
    if (Shell* shell = shell_.load()) shell->emit(event, payload);
  }
  void request_exit(int code) {
    if (Shell* shell = shell_.load()) shell->request_exit(code);
  }

  // Detached threads that work on App (task workers, game watchers) and
  // have not yet ended: each counts until after its last event, so that the
  // headless driver can wait for them before it frees App; the window does
  // not wait.
  void app_thread_started() { ++app_threads_; }
  void app_thread_ended() { --app_threads_; }
  std::size_t app_threads() const { return app_threads_.load(); }

  // Runs `body` with the state while holding the lock.
  template <class F>
  decltype(auto) with_state(F&& body) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(body)(state_);
  }

 private:
  const AppEnvironment environment_;
  std::atomic<Shell*> shell_ = nullptr;
  std::atomic<std::size_t> app_threads_ = 0;
  std::mutex mutex_;
  AppState state_;
};

ApiClient api_client_snapshot(App& app);
Settings settings_snapshot(App& app);

}  // namespace kel::launcher

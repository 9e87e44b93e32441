/*
 * Brings the launcher up in a fixed order and ends the process with an exit code. run checks the
 * web view, then build_app finds the config and data folders, loads settings and session and
 * creates the App; the dispatcher, the context and the bridge follow, and the module's run shows
 * the window until it returns a code. A failure before the window returns from run normally,
 * through fatal or the missing-runtime exit; once the window has run, the process ends inside run
 * instead.
 */
#include "kel/launcher/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "kel/api/api_client.hpp"
#include "kel/launcher/app.hpp"
#include "shell/app_context.hpp"
#include "kel/launcher/build_settings.hpp"
#include "kel/launcher/async_runtime.hpp"
#include "kel/launcher/dispatcher.hpp"
#include "state/session.hpp"
#include "kel/launcher/settings.hpp"
#include "shell/shell_bridge.hpp"
#include "kel/platform/user_folders.hpp"

namespace kel::launcher {
namespace {

// 8u << 20 is 8,388,608 bytes, the 8MiB that the thread error text below spells out; change both
// together.
constexpr std::size_t kContextStack = 8u << 20;

int fatal(std::string_view message) {
  // A string_view need not end in a NUL, so the length is passed along with the pointer.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return kExitFatal;
}

struct ContextJob {
  const AssetTable* assets;
  // Starts as an error, so the job never looks finished before the thread has stored its result.
  std::expected<AppContext, std::string> result = std::unexpected(std::string());
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result = build_app_context(*job->assets);
  return nullptr;
}

// The context is built on a thread with a large stack of its own, as the main
// thread keeps the default one.
std::expected<AppContext, std::string> build_context_on_thread(const AssetTable& assets, int& exit_code) {
  ContextJob job{&assets};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread_create returns its error number and does not set errno, so the text is made from rc.
    exit_code = fatal(fmt::format("unable to create thread with 8MiB stack: {} (os error {})", std::strerror(rc), rc));
    return std::unexpected(std::string());
  }
  pthread_setname_np(thread, "kel-app-context");
  // `job` lives on this function's stack and the thread writes into it, so the join must come
  // before the result is read and before this function returns.
  pthread_join(thread, nullptr);
  if (!job.result) {
    exit_code = fatal(fmt::format("the generated application context failed during its creation: {}",
                                  job.result.error()));
  }
  return std::move(job.result);
}

}  // namespace

AppState load_app_state(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir,
                        const std::string& server_url, const TokenProtection& protection) {
  Settings settings = load_settings(config_dir, data_dir);
  std::optional<Session> session = load_session(config_dir, server_url, protection);
  std::optional<std::string> token;
  std::optional<User> user;
  // Token and user come from the same session, so they are both taken or both absent. Without a
  // session the API client starts with no token.
  if (session) {
    token = std::move(session->token);
    user = std::move(session->user);
  }
  return AppState{new_api_client(server_url, std::move(token)), std::move(settings), std::move(user), {}, {}, {}, {}};
}

std::expected<std::unique_ptr<App>, std::string> build_app(const std::string& server_url) {
  auto config_dir = platform::config_dir();
  if (!config_dir) return std::unexpected(config_dir.error());
  auto data_dir = platform::data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  auto protection = TokenProtection::for_user(*data_dir);
  // load_app_state needs protection to read the stored session, so it has to run before the
  // environment takes protection over by move.
  AppState state = load_app_state(*config_dir, *data_dir, server_url, protection);
  return std::make_unique<App>(AppEnvironment{*config_dir, *data_dir, server_url, std::move(protection)},
                               std::move(state));
}

std::string missing_runtime_text(std::string_view runtime_source) {
  return fmt::format("{0} needs the WebKitGTK 4.1 runtime.\n\nInstall it from {1} and start {0} again.",
                     kProductName, runtime_source);
}

int run(const StartupHooks& hooks) {
  // 1. The web view first: without it, no file is read and no folder made.
  auto module = hooks.load_webview();
  if (module) {
    // A module that loads but cannot report a runtime version is turned into an error here, so
    // both cases leave by the one missing-runtime exit below.
    if (auto version = (*module)->runtime_version(); !version) module = std::unexpected(version.error());
  }
  if (!module) {
    std::fprintf(stderr, "cannot load the web view: %s\n", module.error().c_str());
    hooks.show_missing_runtime(kProductName, missing_runtime_text(KEL_WEBVIEW_SOURCE));
    return kExitMissingRuntime;
  }

  // 2.-5. Settings, stored sign-in, API client, App.
  auto app = build_app(hooks.server_url);
  if (!app) return fatal(app.error());

  // 6. The command handler.
  return_large_blocks_when_freed();
  AsyncRuntime runtime(kRuntimeWorkers);
  Dispatcher dispatcher(**app, runtime);
  register_commands(dispatcher);

  // 7. The application context.
  int exit_code = 0;
  auto context = build_context_on_thread(AssetTable::embedded(), exit_code);
  // exit_code is set on each failing path of the call above, which has also printed the reason.
  if (!context) return exit_code;

  // 8. The window and its event loop.
  ShellBridge bridge(dispatcher, *context->assets);
  (*app)->attach_shell(&bridge);
  auto ran = (*module)->run(context->window, bridge);
  int code = ran ? *ran : fatal(fmt::format("error while running {}: {}", kProductName, ran.error()));
  // The process ends with the window: work still running on other threads
  // is cut off rather than waited for.
  std::fflush(nullptr);
  // _Exit runs no destructors and no atexit handlers, so the runtime, dispatcher and App are not
  // torn down. It need not write out buffered stdio output either, which is why the flush comes
  // just before it.
  std::_Exit(code);
}

}  // namespace kel::launcher

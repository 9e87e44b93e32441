#include "update/update_steps.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "kel/launcher/build_settings.hpp"
#include "runtime/records.hpp"
#include "play/running_game.hpp"
#include "update/apply.hpp"
#include "update/relaunch.hpp"

namespace kel::launcher {
namespace {

void set_update_phase(App& app, UpdatePhase phase) {
  app.with_state([&](AppState& state) { state.update = phase; });
}

// One apply under way, owned by its blocking work and then by its
// continuation. The phase leaves "applying" once: when the apply answers, or
// when the work is gone unanswered (it threw, or the pool dropped it unrun);
// either way before the invocation's answer is given or released.
class ApplyRun {
 public:
  explicit ApplyRun(AsyncCall call) : call_(std::move(call)) {}
  ApplyRun(const ApplyRun&) = delete;
  ApplyRun& operator=(const ApplyRun&) = delete;
  ~ApplyRun() {
    if (!finished_) set_update_phase(call_.app(), UpdatePhase::none);
  }

  App& app() const { return call_.app(); }
  void finish(const CommandResult& result, UpdatePhase after) {
    finished_ = true;
    set_update_phase(call_.app(), after);
    call_.finish(result);
  }

 private:
  AsyncCall call_;
  bool finished_ = false;
};

bool any_game_running(const AppState& state) {
  return std::any_of(state.running_games.begin(), state.running_games.end(),
                     [](const auto& entry) { return entry.second && entry.second->running.load(); });
}

using Applied = std::expected<std::filesystem::path, std::string>;

}  // namespace

UpdateDeployment built_in_deployment() {
  return UpdateDeployment{built_in_feed(), [] { return update_target(); }, UpdateHttpOptions{KEL_FEED_CA_FILE}};
}

void check_update(const AsyncCall& call, const UpdateDeployment& deployment) {
  call.blocking([feed = deployment.feed] { return check_launcher_update(feed); },
                [call](UpdateCheck checked) {
                  if (!checked) return call.finish(std::unexpected(CommandError{"update", checked.error()}));
                  std::shared_ptr<const LauncherRelease> found;
                  json::Value answer = nullptr;
                  if (checked->has_value()) {
                    answer = write_update_info((*checked)->info);
                    found = std::make_shared<const LauncherRelease>(std::move((*checked)->release));
                  }
                  call.app().with_state([&](AppState& state) { state.pending_update = std::move(found); });
                  call.finish(std::move(answer));
                });
}

void apply_update(const AsyncCall& call, const UpdateDeployment& deployment) {
  std::shared_ptr<const LauncherRelease> release;
  auto refusal = call.app().with_state([&](AppState& state) -> std::optional<CommandError> {
    if (any_game_running(state) || !state.tasks.empty()) return CommandError{"busy", std::string(kUpdateBusy)};
    if (!state.pending_update) return CommandError{"update", std::string(kNoUpdateAvailable)};
    // One apply at a time: two would swap builds in under each other.
    if (state.update == UpdatePhase::applying) return CommandError{"busy", std::string(kUpdateRunning)};
    // From here until the apply ends, games and tasks are refused, decided in
    // the same hold of the lock as the test above.
    state.update = UpdatePhase::applying;
    release = state.pending_update;  // immutable: the copy the apply works on
    return std::nullopt;
  });
  if (refusal) return call.finish(std::unexpected(std::move(*refusal)));
  auto run = std::make_shared<ApplyRun>(call);

  call.blocking(
      [release, deployment]() -> Applied {
        if (!release->platforms.contains(kThisPlatform)) return std::unexpected(std::string(kNoBuildForPlatform));
        auto target = deployment.target();
        if (!target) return std::unexpected(std::move(target.error()));
        return apply_launcher_update(*release, ApplyOptions{std::move(*target), deployment.download});
      },
      [run](Applied applied) {
        if (!applied) return run->finish(std::unexpected(CommandError{"update", applied.error()}), UpdatePhase::none);
        // A new build that does not run leaves this launcher running: it is
        // the only one the user has.
        if (auto started = relaunch(*applied); !started)
          return run->finish(std::unexpected(command_error_from_io(std::move(started.error()))), UpdatePhase::none);
        run->app().request_exit(0);
        run->finish(json::Value(nullptr), UpdatePhase::restarting);
      });
}

}  // namespace kel::launcher

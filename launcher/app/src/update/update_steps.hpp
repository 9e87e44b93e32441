#pragma once
// check_update and apply_update with the feed and the target handed in: the
// registered commands use this build's own (built_in_deployment), tests a
// feed of their own and a copy of a program.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kel/launcher/dispatcher.hpp"
#include "update/feed_check.hpp"
#include "update/update_http.hpp"

namespace kel::launcher {

inline constexpr std::string_view kUpdateBusy = "close your games and wait for downloads before updating the launcher";
inline constexpr std::string_view kUpdateRunning = "the launcher is already being updated";
inline constexpr std::string_view kNoUpdateAvailable = "no update available";

struct UpdateDeployment {
  FeedSource feed;
  // The file that an update replaces and starts again.
  std::function<std::expected<std::filesystem::path, std::string>()> target;
  UpdateHttpOptions download;
};

UpdateDeployment built_in_deployment();

// Asks the feed on the blocking pool; a newer release becomes App.pending_update
// (and is answered as UpdateInfo), "no update" clears it, a failure keeps it.
void check_update(const AsyncCall& call, const UpdateDeployment& deployment);

// Refuses while a game runs, a task is registered or another apply runs, and
// without a pending release; else installs a copy of the pending release on
// the blocking pool, starts the new build and asks the shell to exit with 0.
// Games and tasks are refused from the start of the apply until it fails, or
// until the program ends once it succeeded. A new build that does not start
// is an "io" failure, and this launcher goes on.
void apply_update(const AsyncCall& call, const UpdateDeployment& deployment);

}  // namespace kel::launcher

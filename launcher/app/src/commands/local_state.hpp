#pragma once
// The launcher's local view of one game (its folder, the installed release,
// its settings, what an install would fetch, its task, whether it runs), and
// the release choice that the library and the install command share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kel/api/library.hpp"
#include "kel/launcher/app.hpp"
#include "runtime/records.hpp"

namespace kel::launcher {

struct ReleaseChoice {
  std::string channel;
  std::int64_t release_id = 0;
  std::string version;
  friend bool operator==(const ReleaseChoice&, const ReleaseChoice&) = default;
};

// The preferred channel when it has a release, else "stable" when it has
// one, else the first channel with a release; names compared byte for byte.
std::optional<ReleaseChoice> pick_release(const LibraryGame& game, const std::optional<std::string>& preferred);

// Copies the game's settings, task and running flag under one short hold of
// the App lock, then reads its install state without it. Cannot fail.
LocalState local_state(App& app, const LibraryGame& game);

}  // namespace kel::launcher

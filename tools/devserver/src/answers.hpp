#pragma once
// The API's answers, made as the launcher's own records so that each one is
// written through the record's declared table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "catalogue.hpp"
#include "kel/api/api_error.hpp"
#include "kel/api/game_detail.hpp"
#include "kel/api/invite.hpp"
#include "kel/api/library.hpp"
#include "kel/api/net_selftest.hpp"
#include "kel/api/plan.hpp"
#include "kel/api/session.hpp"
#include "kel/api/user.hpp"
#include "kel/json/json.hpp"
#include "plan.hpp"
#include "release_index.hpp"
#include "server_state.hpp"

namespace kel::devserver {

template <class T>
void send_record(httplib::Response& res, int status, const T& record) {
  res.status = status;
  res.set_content(json::to_compact(record), "application/json");
}

User user_record(const Account& account);
AuthResponse auth_record(const SignIn& sign_in);
InvitePreview invite_record(const InviteInfo& info, const Catalogue& catalogue);

struct ChannelView {
  std::string name;
  const CatalogueRelease* release = nullptr;
  std::vector<const IndexedBuild*> builds;  // of that release
};
struct GameView {
  const CatalogueGame* game = nullptr;
  std::vector<ChannelView> channels;
  PlayTotals play;
  std::uint32_t achievements_unlocked = 0;
};
LibraryGame library_game_record(const GameView& game);

struct AchievementView {
  const CatalogueAchievement* entry = nullptr;
  std::optional<std::string> icon_sha256;
  std::int64_t progress = 0;
  std::optional<std::int64_t> unlocked_at;
};
Achievement achievement_record(const AchievementView& achievement);

struct PlanView {
  std::int64_t release_id = 0;
  std::string version;
  const IndexedBuild* build = nullptr;
  std::int64_t expires_at = 0;
  std::vector<PlannedItem> items;
  std::string url_prefix;  // the object's digest is appended
};
Plan plan_record(const PlanView& plan);

// "linux-x64" or "windows-x64"; the catalogue admits no other text.
Platform platform_of(std::string_view text);

}  // namespace kel::devserver

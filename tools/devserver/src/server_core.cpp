/*
 * Answers the routes' questions about releases, builds, visibility and media by scanning the
 * catalogue and the indexed builds. The release and build lookups return pointers into those
 * vectors, so neither may change while a result is in use. game_view joins these lookups with the
 * playtime held by ServerState.
 */
#include "server_core.hpp"

#include <algorithm>

namespace kel::devserver {

const IndexedBuild* ServerCore::find_build(std::int64_t release_id, std::string_view platform) const {
  for (const auto& b : builds)
    if (b.release_id == release_id && b.platform == platform) return &b;
  return nullptr;
}

std::vector<const IndexedBuild*> ServerCore::builds_of(std::int64_t release_id) const {
  std::vector<const IndexedBuild*> out;
  for (const auto& b : builds)
    if (b.release_id == release_id) out.push_back(&b);
  return out;
}

const CatalogueRelease* ServerCore::channel_release(const std::string& game, const std::string& channel) const {
  const CatalogueRelease* best = nullptr;
  for (const auto& r : catalogue.releases) {
    if (r.game != game || std::find(r.channels.begin(), r.channels.end(), channel) == r.channels.end()) continue;
    // A tie on created_at goes to the higher id: of releases 4 and 7, both created at 100, 7 wins
    // whatever their order in the catalogue.
    if (!best || r.created_at > best->created_at || (r.created_at == best->created_at && r.id > best->id)) best = &r;
  }
  return best;
}

bool ServerCore::may_see(const Account& account, const std::string& game) const {
  // An unknown game is refused before the admin check, so admins do not see it either. Below, an
  // absent games list means no limit, while an empty one admits no game.
  if (!catalogue.find_game(game)) return false;
  if (account.is_admin || !account.games) return true;
  return std::find(account.games->begin(), account.games->end(), game) != account.games->end();
}

GameView ServerCore::game_view(const Account& account, const CatalogueGame& game) const {
  GameView v;
  v.game = &game;
  for (const auto& ch : game.channels) {
    const CatalogueRelease* release = channel_release(game.id, ch);
    // A channel without a release stays in the view, with a null release and no builds.
    v.channels.push_back(ChannelView{ch, release, release ? builds_of(release->id) : std::vector<const IndexedBuild*>{}});
  }
  v.play = state->play(account.id, game.id);
  for (const auto& u : catalogue.users) {
    if (u.id != account.id) continue;
    for (const auto& a : u.achievements) {
      // An unlock counts only if this game defines the achievement and the unlock time is present
      // and not zero.
      bool known = std::any_of(game.achievements.begin(), game.achievements.end(),
                               [&](const CatalogueAchievement& s) { return s.id == a.achievement; });
      if (a.game == game.id && known && a.unlocked_at && *a.unlocked_at != 0) ++v.achievements_unlocked;
    }
  }
  return v;
}

std::optional<std::string> ServerCore::media_digest(const std::string& file_name) const {
  // Normalising makes media/./a.png and media/a.png equal; paths held in media must have the same
  // normal form to match.
  auto wanted = (catalogue.root / "media" / file_name).lexically_normal();
  for (const auto& [digest, file] : media)
    if (file.path == wanted) return digest;
  return std::nullopt;
}

void send_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  send_record(res, status, ErrorBody{code, message});
}

}  // namespace kel::devserver

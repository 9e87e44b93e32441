/*
 * Builds the launcher's API records out of the server's own accounts, views and plans, mostly by
 * copying fields across. It decides no access and changes no state; invite_record alone looks
 * something up, in the catalogue it is given. Library and plan records share platform_of for
 * platform names. The views hold plain pointers, so the game, achievement entry and build they
 * name must be set and stay alive during the call, while a channel's release may be null.
 */
#include "answers.hpp"

namespace kel::devserver {

User user_record(const Account& a) { return User{a.id, a.username, a.display_name, a.is_admin}; }

AuthResponse auth_record(const SignIn& s) { return AuthResponse{s.token, user_record(s.account)}; }

InvitePreview invite_record(const InviteInfo& info, const Catalogue& catalogue) {
  InvitePreview p;
  p.valid = info.valid;
  p.preset_username = info.preset_username;
  p.reset = info.reset;
  for (const auto& id : info.games) {
    const CatalogueGame* g = catalogue.find_game(id);
    // An id the catalogue does not hold is shown as the id itself, so the preview lists as many
    // games as the invite.
    p.games.push_back(g ? g->title : id);
  }
  return p;
}

Platform platform_of(std::string_view text) {
  // Two outcomes are enough because read_release stops the load on any other platform name.
  return text == "windows-x64" ? Platform::windows_x64 : Platform::linux_x64;
}

LibraryGame library_game_record(const GameView& g) {
  LibraryGame out;
  out.id = g.game->id;
  out.title = g.game->title;
  out.description = g.game->description;
  for (const auto& c : g.channels) {
    ChannelInfo info;
    info.name = c.name;
    // A channel that publishes nothing is still listed, with its release left unset.
    if (c.release) {
      ReleaseSummary r;
      r.id = c.release->id;
      r.version = c.release->version;
      r.notes = c.release->notes;
      r.created_at = c.release->created_at;
      for (const IndexedBuild* b : c.builds)
        r.platforms.push_back(PlatformSummary{platform_of(b->platform), b->total_size, b->files.size()});
      info.release = std::move(r);
    }
    out.channels.push_back(std::move(info));
  }
  out.playtime_seconds = g.play.playtime_seconds;
  out.last_played_at = g.play.last_played_at;
  out.achievements_unlocked = g.achievements_unlocked;
  out.achievements_total = static_cast<std::uint32_t>(g.game->achievements.size());
  return out;
}

Achievement achievement_record(const AchievementView& a) {
  return Achievement{a.entry->id,  a.entry->name, a.entry->description, a.entry->hidden, a.entry->progress_max,
                     a.icon_sha256, a.progress,  a.unlocked_at};
}

Plan plan_record(const PlanView& p) {
  Plan out;
  out.release_id = p.release_id;
  out.version = p.version;
  out.manifest.platform = platform_of(p.build->platform);
  out.manifest.exe = p.build->exe;
  out.manifest.args = p.build->args;
  for (const auto& f : p.build->files) out.manifest.files.push_back(FileEntry{f.path, f.sha256, f.size, f.exec});
  out.expires_at = p.expires_at;
  for (const auto& item : p.items) {
    const StoredObject& obj = item.object();
    PlanItem pi;
    pi.to = item.to;
    pi.size = item.size;
    pi.stored_size = obj.stored_size;
    pi.stored_sha256 = obj.stored_sha256;
    // The address names the object by the digest of its stored form, the same digest the plan's
    // grant records.
    pi.url = p.url_prefix + obj.stored_sha256.hex();
    // An item without a blob must carry a patch, since the other branch reads it unchecked.
    if (item.blob) {
      pi.source = BlobSource{item.blob->zstd ? Compression::zstd : Compression::none};
    } else {
      pi.source = PatchSource{item.patch->from,
                              item.patch->format == PatchKind::Bsdiff ? PatchFormat::bsdiff : PatchFormat::zstd_prefix,
                              item.patch->window_log};
    }
    out.items.push_back(std::move(pi));
  }
  return out;
}

}  // namespace kel::devserver

/*
 * Turns a CatalogueDesc into a folder that the devserver can load. write_catalogue puts the
 * release builds and media files on disk first and collects JSON records as it goes, then moves a
 * finished catalogue.json into place, so that the description appears after the files it names.
 * The first failure ends the work with an error text, and what was written up to then stays in the
 * folder. basic_catalogue only fills a description in memory, for tests to extend before they hand
 * it to write_catalogue.
 */
#include "kel/devserver/testing/catalogue_writer.hpp"

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kel::devserver::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An unset value becomes an explicit null, so the key is still present in the record.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// Writes or replaces one file below root, creating the folders on its path. The path has to be
// relative, because joining an absolute path with "/" would drop root.
std::expected<void, std::string> write_file(const fs::path& root, const FileDesc& f) {
  fs::path target = root / fs::path(f.path);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", target.parent_path().string(), ec.message()));
  if (f.copy_from) {
    fs::copy_file(*f.copy_from, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(fmt::format("cannot copy {}: {}", f.copy_from->string(), ec.message()));
  } else {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(f.content.data(), static_cast<std::streamsize>(f.content.size()));
    // Closing flushes the buffer before the stream is tested, so a full disk shows up here. A file
    // that could not be opened ends in the same error, since writes to a failed stream do nothing.
    out.close();
    if (!out) return std::unexpected(fmt::format("cannot write {}", target.string()));
  }
  // Either 0755 or 0644, set for written and copied files alike, so the result does not depend on
  // the umask or on the mode of the copied file.
  auto perms = f.exec ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec
                      : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read;
  fs::permissions(target, perms, ec);
  if (ec) return std::unexpected(fmt::format("cannot set the mode of {}: {}", target.string(), ec.message()));
  return {};
}

}  // namespace

std::expected<void, std::string> write_catalogue(const fs::path& dir, const CatalogueDesc& desc) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));

  json users = json::array();
  for (const auto& u : desc.users) {
    json achievements = json::array();
    for (const auto& a : u.achievements)
      achievements.push_back({{"game", a.game}, {"id", a.achievement}, {"unlocked_at", opt(a.unlocked_at)},
                              {"progress", a.progress}});
    json play = json::array();
    for (const auto& p : u.play)
      play.push_back({{"game", p.game}, {"playtime_seconds", p.playtime_seconds}, {"last_played_at", opt(p.last_played_at)}});
    // An empty display name falls back to the username. An unset games list is written as null,
    // which keeps it distinct from an empty list.
    users.push_back({{"id", u.id},
                     {"username", u.username},
                     {"password", u.password},
                     {"display_name", u.display_name.empty() ? u.username : u.display_name},
                     {"is_admin", u.is_admin},
                     {"games", u.games ? json(*u.games) : json(nullptr)},
                     {"achievements", achievements},
                     {"play", play}});
  }
  json codes = json::array();
  for (const auto& c : desc.codes)
    codes.push_back({{"code", c.code}, {"reset", c.reset}, {"preset_username", opt(c.preset_username)}, {"games", c.games}});
  json games = json::array();
  for (const auto& g : desc.games) {
    json achievements = json::array();
    for (const auto& a : g.achievements)
      achievements.push_back({{"id", a.id},
                              {"name", a.name.empty() ? a.id : a.name},
                              {"description", a.description},
                              {"hidden", a.hidden},
                              {"progress_max", opt(a.progress_max)},
                              {"icon", opt(a.icon)}});
    // An empty title falls back to the id, as an empty achievement name does above.
    games.push_back({{"id", g.id},
                     {"title", g.title.empty() ? g.id : g.title},
                     {"description", g.description},
                     {"channels", g.channels},
                     {"achievements", achievements}});
  }
  json releases = json::array();
  for (const auto& r : desc.releases) {
    json platforms = json::array();
    for (const auto& b : r.builds) {
      // Release 2 for linux-x64 gives releases/2/linux-x64. The record stores this relative path,
      // so it holds wherever the catalogue folder lies.
      fs::path rel = fs::path("releases") / std::to_string(r.id) / b.platform;
      // Clears an earlier build, so files no longer described do not linger. Two builds with the
      // same release id and platform would share this folder, and the later one would wipe the
      // earlier.
      fs::remove_all(dir / rel, ec);
      // Needed even for a build without files, since write_file creates folders only for the files
      // it is given.
      fs::create_directories(dir / rel, ec);
      if (ec) return std::unexpected(fmt::format("cannot create {}: {}", (dir / rel).string(), ec.message()));
      for (const auto& f : b.files)
        if (auto w = write_file(dir / rel, f); !w) return w;
      platforms.push_back({{"platform", b.platform}, {"dir", rel.generic_string()}, {"exe", b.exe}, {"args", b.args}});
    }
    releases.push_back({{"id", r.id},
                        {"game", r.game},
                        {"version", r.version},
                        {"notes", r.notes},
                        {"created_at", r.created_at},
                        {"channels", r.channels},
                        {"blob_encoding", r.blob_encoding},
                        {"patch_formats", r.patch_formats},
                        {"platforms", platforms}});
  }
  // The media folder is not emptied first, unlike the release folders, so media from an earlier
  // write stays.
  for (const auto& m : desc.media)
    if (auto w = write_file(dir / "media", m); !w) return w;

  json doc{{"users", users}, {"codes", codes}, {"games", games}, {"releases", releases}};
  // The text goes to a temporary file in the same folder, so the rename stays within one file
  // system and replaces the old catalogue in one step. If writing fails, an existing
  // catalogue.json is left as it was.
  fs::path temp = dir / "catalogue.json.tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << doc.dump(2) << "\n";
    out.close();
    if (!out) return std::unexpected(fmt::format("cannot write {}", temp.string()));
  }
  fs::rename(temp, dir / "catalogue.json", ec);
  if (ec) return std::unexpected(fmt::format("cannot write {}: {}", (dir / "catalogue.json").string(), ec.message()));
  return {};
}

// Leaves codes, releases and media empty and does not set the tester's games list. Release records
// that callers add have to name "game" and its channels.
CatalogueDesc basic_catalogue() {
  CatalogueDesc c;
  UserDesc tester;
  tester.id = 1;
  tester.username = "tester";
  tester.password = "secret";
  tester.display_name = "Test Tester";
  c.users.push_back(tester);
  GameDesc game;
  game.id = "game";
  game.title = "Test Game";
  game.channels = {"stable", "beta"};
  c.games.push_back(game);
  return c;
}

}  // namespace kel::devserver::testing

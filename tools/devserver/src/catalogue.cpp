/*
 * Reads catalogue.json into a Catalogue and refuses it at the first mistake, with a message that
 * says where it is. Small typed getters pull members out of the JSON, the read functions build one
 * record each from them, and check_references then tests what needs the whole catalogue, such as
 * duplicates and links between records. Errors travel as exceptions inside the file, and
 * load_catalogue turns them into its error result. Other code relies on these checks and does not
 * repeat them.
 */
#include "catalogue.hpp"
#include "json_text.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kel::devserver {
namespace {

using nlohmann::json;

// Kept apart from the standard exceptions so that load_catalogue can catch it by type; it does not
// leave this file.
struct LoadError {
  std::string text;
};

// Marked noreturn because callers go on to use a value right after the check, and read_patch_kind
// ends with this call instead of a return.
[[noreturn]] void fail(std::string text) { throw LoadError{std::move(text)}; }

// The result refers into obj and lives no longer than it does. Looking up a key in a value that is
// not an object finds nothing, so a stray number in a "play" list is reported as a missing key.
const json& need(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) fail(fmt::format("{}: missing key \"{}\"", where, key));
  return *it;
}

std::string need_string(const json& obj, const char* key, const std::string& where) {
  const json& v = need(obj, key, where);
  if (!v.is_string()) fail(fmt::format("{}: \"{}\" must be a string", where, key));
  return v.get<std::string>();
}

std::int64_t need_int(const json& obj, const char* key, const std::string& where) {
  const json& v = need(obj, key, where);
  // A number written with a fraction, even 3.0, is not an integer to the parser and is refused.
  if (!v.is_number_integer()) fail(fmt::format("{}: \"{}\" must be an integer", where, key));
  return v.get<std::int64_t>();
}

// In the opt_ getters null counts the same as a missing key, while a value of the wrong type still
// stops the load.
std::string opt_string(const json& obj, const char* key, const std::string& where,
                       std::string fallback = {}) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) fail(fmt::format("{}: \"{}\" must be a string", where, key));
  return it->get<std::string>();
}

// For members where an empty string and no value at all mean different things.
std::optional<std::string> opt_string_or_none(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(fmt::format("{}: \"{}\" must be a string", where, key));
  return it->get<std::string>();
}

std::optional<std::int64_t> opt_int(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) fail(fmt::format("{}: \"{}\" must be an integer", where, key));
  return it->get<std::int64_t>();
}

bool opt_bool(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) fail(fmt::format("{}: \"{}\" must be a boolean", where, key));
  return it->get<bool>();
}

std::vector<std::string> opt_strings(const json& obj, const char* key, const std::string& where) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) fail(fmt::format("{}: \"{}\" must be a list of strings", where, key));
  for (const auto& e : *it) {
    if (!e.is_string()) fail(fmt::format("{}: \"{}\" must be a list of strings", where, key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Unlike the opt_ getters, this refuses null. The empty list is static because a reference is
// returned and callers loop over it after the call.
const json& list(const json& root, const char* key) {
  static const json empty = json::array();
  auto it = root.find(key);
  if (it == root.end()) return empty;
  if (!it->is_array()) fail(fmt::format("\"{}\" must be a list", key));
  return *it;
}

// A folder given relative to the catalogue; it may not leave the catalogue.
std::filesystem::path inside(const std::filesystem::path& root, const std::string& rel, const std::string& where) {
  std::filesystem::path p(rel);
  if (rel.empty() || p.is_absolute()) fail(fmt::format("{}: \"{}\" must be a relative path", where, rel));
  // Works on the text of the path, so nothing has to exist yet. "a/../b" becomes "b" and passes;
  // "a/../../b" becomes "../b" and is refused, since after normalising any climb out of the folder
  // stands at the front.
  auto norm = p.lexically_normal();
  if (!norm.empty() && *norm.begin() == "..") fail(fmt::format("{}: \"{}\" leaves the catalogue folder", where, rel));
  return root / norm;
}

// The index is used for messages alone: a mistake in the third user is reported under users[2].
CatalogueUser read_user(const json& j, std::size_t index) {
  std::string where = fmt::format("users[{}]", index);
  if (!j.is_object()) fail(where + ": must be an object");
  CatalogueUser u;
  u.id = need_int(j, "id", where);
  u.username = need_string(j, "username", where);
  u.password = need_string(j, "password", where);
  u.display_name = opt_string(j, "display_name", where, u.username);
  u.is_admin = opt_bool(j, "is_admin", where);
  // Tested here because opt_strings gives an empty list for a missing key. No "games" leaves the
  // field unset, which means every game, while an empty list means none.
  if (auto it = j.find("games"); it != j.end() && !it->is_null()) u.games = opt_strings(j, "games", where);
  for (const auto& p : list(j, "play")) {
    PlayRecord r;
    r.game = need_string(p, "game", where + ".play");
    r.playtime_seconds = opt_int(p, "playtime_seconds", where + ".play").value_or(0);
    r.last_played_at = opt_int(p, "last_played_at", where + ".play");
    u.play.push_back(std::move(r));
  }
  for (const auto& a : list(j, "achievements")) {
    AchievementProgress r;
    r.game = need_string(a, "game", where + ".achievements");
    r.achievement = need_string(a, "id", where + ".achievements");
    r.unlocked_at = opt_int(a, "unlocked_at", where + ".achievements");
    r.progress = opt_int(a, "progress", where + ".achievements").value_or(0);
    u.achievements.push_back(std::move(r));
  }
  return u;
}

CatalogueCode read_code(const json& j, std::size_t index) {
  std::string where = fmt::format("codes[{}]", index);
  if (!j.is_object()) fail(where + ": must be an object");
  CatalogueCode c;
  c.code = need_string(j, "code", where);
  c.reset = opt_bool(j, "reset", where);
  c.preset_username = opt_string_or_none(j, "preset_username", where);
  c.games = opt_strings(j, "games", where);
  // check_references reads the preset name of a reset code without testing for it, and depends on
  // this line.
  if (c.reset && !c.preset_username) fail(where + ": a reset code needs \"preset_username\"");
  return c;
}

CatalogueGame read_game(const json& j, std::size_t index) {
  std::string where = fmt::format("games[{}]", index);
  if (!j.is_object()) fail(where + ": must be an object");
  CatalogueGame g;
  g.id = need_string(j, "id", where);
  // A game without a title is shown under its id; achievements fall back in the same way.
  g.title = opt_string(j, "title", where, g.id);
  g.description = opt_string(j, "description", where);
  g.channels = opt_strings(j, "channels", where);
  std::size_t n = 0;
  for (const auto& a : list(j, "achievements")) {
    // Nested places are spelled out in full, such as games[0].achievements[2].
    std::string aw = fmt::format("{}.achievements[{}]", where, n++);
    CatalogueAchievement s;
    s.id = need_string(a, "id", aw);
    s.name = opt_string(a, "name", aw, s.id);
    s.description = opt_string(a, "description", aw);
    s.hidden = opt_bool(a, "hidden", aw);
    s.progress_max = opt_int(a, "progress_max", aw);
    s.icon = opt_string_or_none(a, "icon", aw);
    g.achievements.push_back(std::move(s));
  }
  return g;
}

// The reverse of patch_kind_text; a new format has to be added to both.
PatchKind read_patch_kind(const std::string& text, const std::string& where) {
  if (text == "zstd-prefix") return PatchKind::ZstdPrefix;
  if (text == "bsdiff") return PatchKind::Bsdiff;
  fail(fmt::format("{}: unknown patch format \"{}\"", where, text));
}

CatalogueRelease read_release(const json& j, std::size_t index, const std::filesystem::path& root) {
  std::string where = fmt::format("releases[{}]", index);
  if (!j.is_object()) fail(where + ": must be an object");
  CatalogueRelease r;
  r.id = need_int(j, "id", where);
  r.game = need_string(j, "game", where);
  r.version = need_string(j, "version", where);
  r.notes = opt_string(j, "notes", where);
  r.created_at = opt_int(j, "created_at", where).value_or(0);
  r.channels = opt_strings(j, "channels", where);
  std::string enc = opt_string(j, "blob_encoding", where, "auto");
  if (enc == "auto") r.blob_encoding = BlobEncoding::Auto;
  else if (enc == "zstd") r.blob_encoding = BlobEncoding::Zstd;
  else if (enc == "none") r.blob_encoding = BlobEncoding::None;
  else fail(fmt::format("{}: unknown blob encoding \"{}\"", where, enc));
  // A missing key keeps the record's default formats. A key that is present replaces them, so an
  // empty list or null leaves the release with no patch formats.
  if (j.contains("patch_formats")) {
    r.patch_formats.clear();
    for (const auto& f : opt_strings(j, "patch_formats", where)) r.patch_formats.push_back(read_patch_kind(f, where));
  }
  std::size_t n = 0;
  for (const auto& b : list(j, "platforms")) {
    std::string bw = fmt::format("{}.platforms[{}]", where, n++);
    CatalogueBuild s;
    s.platform = need_string(b, "platform", bw);
    // platform_of takes everything but "windows-x64" for Linux, so other names have to be stopped
    // here.
    if (s.platform != "linux-x64" && s.platform != "windows-x64") fail(fmt::format("{}: unknown platform \"{}\"", bw, s.platform));
    // With no "dir", release 7 for linux-x64 is looked for in releases/7/linux-x64 under the
    // catalogue folder. The default goes through the same path check as a given one.
    s.dir = inside(root, opt_string(b, "dir", bw, fmt::format("releases/{}/{}", r.id, s.platform)), bw);
    s.exe = need_string(b, "exe", bw);
    s.args = opt_strings(b, "args", bw);
    std::error_code ec;
    // The error code form returns false when the folder cannot be examined, so that case becomes a
    // load error rather than a filesystem exception.
    if (!std::filesystem::is_directory(s.dir, ec)) fail(fmt::format("{}: folder {} does not exist", bw, s.dir.string()));
    r.builds.push_back(std::move(s));
  }
  return r;
}

// Runs once all four lists are read, so the order of the keys in the document does not matter.
// Messages name ids instead of positions, since the releases have been sorted by then.
void check_references(const Catalogue& c) {
  std::set<std::string> games;
  for (const auto& g : c.games) {
    if (!games.insert(g.id).second) fail(fmt::format("game \"{}\" is listed twice", g.id));
    for (const auto& a : g.achievements) {
      if (!a.icon) continue;
      // Icons are confined to the media folder, not merely to the catalogue: "../x.png" is refused
      // even if that file exists.
      auto path = inside(c.root / "media", *a.icon, "game " + g.id);
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec))
        fail(fmt::format("game \"{}\": icon {} is not in the media folder", g.id, *a.icon));
    }
  }
  std::set<std::int64_t> ids;
  for (const auto& r : c.releases) {
    if (!ids.insert(r.id).second) fail(fmt::format("release {} is listed twice", r.id));
    // After this, code holding a release can look up its game and expect to find it, as
    // create_session does.
    const CatalogueGame* g = c.find_game(r.game);
    if (!g) fail(fmt::format("release {}: unknown game \"{}\"", r.id, r.game));
    for (const auto& ch : r.channels)
      if (std::find(g->channels.begin(), g->channels.end(), ch) == g->channels.end())
        fail(fmt::format("release {}: game \"{}\" has no channel \"{}\"", r.id, r.game, ch));
  }
  std::set<std::string> names;
  std::set<std::int64_t> user_ids;
  for (const auto& u : c.users) {
    if (!names.insert(u.username).second) fail(fmt::format("user \"{}\" is listed twice", u.username));
    // Names and ids are checked separately, because each is used to find a user: codes go by name,
    // progress by id.
    if (!user_ids.insert(u.id).second) fail(fmt::format("user id {} is listed twice", u.id));
  }
  std::set<std::string> codes;
  for (const auto& code : c.codes) {
    if (!codes.insert(code.code).second) fail(fmt::format("code \"{}\" is listed twice", code.code));
    // A reset code must name a user of the catalogue. An ordinary code may preset a name that no
    // user has.
    if (code.reset && !names.contains(*code.preset_username))
      fail(fmt::format("code \"{}\": no user \"{}\"", code.code, *code.preset_username));
  }
}

}  // namespace

std::string_view patch_kind_text(PatchKind kind) {
  return kind == PatchKind::Bsdiff ? "bsdiff" : "zstd-prefix";
}

// Searches in list order and gives null when nothing matches. The pointer leads into the games
// vector, so it holds only while that vector is neither changed nor destroyed; find_release works
// the same way.
const CatalogueGame* Catalogue::find_game(std::string_view id) const {
  for (const auto& g : games)
    if (g.id == id) return &g;
  return nullptr;
}

const CatalogueRelease* Catalogue::find_release(std::int64_t id) const {
  for (const auto& r : releases)
    if (r.id == id) return &r;
  return nullptr;
}

// Gives either a complete catalogue or one message, not a partly filled result.
std::expected<Catalogue, std::string> load_catalogue(const std::filesystem::path& dir) {
  std::error_code ec;
  // Made absolute and normalised once, so the build folders derived from it do not depend on later
  // changes of the working directory.
  auto root = std::filesystem::absolute(dir, ec).lexically_normal();
  std::ifstream in(root / "catalogue.json", std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", (root / "catalogue.json").string()));
  std::stringstream text;
  text << in.rdbuf();
  try {
    // Broken JSON is caught below as the library's own exception, and its message is passed on
    // with the catalogue's folder in front.
    json doc = parse_json(text.str(), true);
    if (!doc.is_object()) fail("the catalogue must be a JSON object");
    Catalogue c;
    c.root = root;
    std::size_t i = 0;
    for (const auto& u : list(doc, "users")) c.users.push_back(read_user(u, i++));
    i = 0;
    for (const auto& code : list(doc, "codes")) c.codes.push_back(read_code(code, i++));
    i = 0;
    for (const auto& g : list(doc, "games")) c.games.push_back(read_game(g, i++));
    i = 0;
    for (const auto& r : list(doc, "releases")) c.releases.push_back(read_release(r, i++, root));
    // Puts releases in ascending id order whatever their order in the document, so those who walk
    // the list can count on it. It comes after reading, while the positions in messages still
    // match the document.
    std::sort(c.releases.begin(), c.releases.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    check_references(c);
    return c;
  } catch (const LoadError& e) {
    return std::unexpected(fmt::format("catalogue {}: {}", root.string(), e.text));
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("catalogue {}: {}", root.string(), e.what()));
  }
}

}  // namespace kel::devserver

// A server that sends a hostile manifest gets a bad-manifest error before
// anything is staged, and the folder (and everything beside it) stays as it was.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"
#include "kel/api/api_client.hpp"
#include "kel/install/driver.hpp"
#include "kel/install/state.hpp"
#include "kel/testing/http_fixture.hpp"

namespace kel::install {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::snapshot;
using testing::TempDir;
using testing::write_file;

struct File {
  std::string path;
  std::string content;
};

struct Case {
  const char* name;
  std::vector<File> files;
  std::string exe;
  std::string message;  // after "the server sent a bad manifest: "
  bool items = true;    // offer an item for every file
};

json plan_json(const Case& c, const std::string& base) {
  json files = json::array();
  json items = json::array();
  for (const auto& f : c.files) {
    auto digest = Sha256::of(f.content).hex();
    files.push_back({{"path", f.path}, {"sha256", digest}, {"size", f.content.size()}});
    if (c.items) {
      items.push_back({{"to", digest}, {"size", f.content.size()}, {"stored_size", f.content.size()},
                       {"stored_sha256", digest}, {"url", base + "/content/" + digest}, {"kind", "blob"},
                       {"enc", "none"}});
    }
  }
  return {{"release_id", 1},
          {"version", "1.0"},
          {"manifest", {{"platform", "linux-x64"}, {"exe", c.exe}, {"args", json::array()}, {"files", files}}},
          {"expires_at", 4102444800},
          {"items", items}};
}

TEST(HostileManifest, IsRefusedBeforeAnythingIsStaged) {
  const std::string long_path = std::string(150, 'x') + "/" + std::string(20, 'y');
  const Case cases[] = {
      {"parent segment", {{"game", "g"}, {"../outside.txt", "x"}}, "game",
       "../outside.txt: must be relative, '/'-separated, with no empty, '.' or '..' segments"},
      {"absolute", {{"game", "g"}, {"/etc/passwd", "x"}}, "game",
       "/etc/passwd: must be relative, '/'-separated, with no empty, '.' or '..' segments"},
      {"backslash", {{"game", "g"}, {"..\\outside.txt", "x"}}, "game",
       "..\\outside.txt: contains a character Windows cannot store"},
      {"reserved name", {{"game", "g"}, {"data/con.txt", "x"}}, "game",
       "data/con.txt: uses a reserved Windows device name"},
      {"too long", {{"game", "g"}, {long_path, "x"}}, "game", long_path + ": longer than 160 bytes"},
      {"engine folder", {{"game", "g"}, {".kel/state.json", "{}"}}, "game", ""},
      {"engine folder in capitals", {{"game", "g"}, {".KEL/journal.json", "{}"}}, "game", ""},
      {"case collision", {{"Game", "g"}, {"game", "h"}}, "game", "Game and game differ only by case"},
      {"file and folder", {{"game", "g"}, {"data", "x"}, {"data/level", "y"}}, "game",
       "data is both a file and a folder of data/level"},
      {"file and folder by case", {{"game", "g"}, {"Data", "x"}, {"data/level", "y"}}, "game",
       "Data is both a file and a folder of data/level"},
      {"one path two contents", {{"game", "g"}, {"data", "x"}, {"data", "y"}}, "game",
       "data is listed twice with different contents"},
      {"exe missing", {{"game", "g"}}, "Game", "exe Game is not in the manifest"},
      {"no source", {{"game", "g"}}, "game", fmt::format("no source for {}", Sha256::of("g").hex()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir place;
    const auto root = place.path() / "game";
    write_file(place.path() / "outside.txt", "beside the folder");
    write_file(root / "keep.txt", "installed");
    InstallState previous{"game", 1, "0.9", Platform::linux_x64, "keep.txt", {}, {{"keep.txt", Sha256::of("installed"), 9, false}}};
    ASSERT_TRUE(write_state_file(root / ".kel" / "state.json", previous));
    auto before = snapshot(root, true);

    std::string base;
    test::HttpFixture server([&](const test::FixtureRequest& req, test::FixtureConnection& conn) {
      if (req.target.find("/plan") != std::string::npos) {
        conn.respond(200, plan_json(c, base).dump(), {"Content-Type: application/json"});
      } else {
        conn.respond(404, "");
      }
    });
    base = server.base_url();
    InstallContext ctx;
    ctx.root = root;
    ctx.game = "game";
    ctx.api = new_api_client(base, "token");
    ctx.platform = Platform::linux_x64;

    auto result = install_release(ctx, 1, false);
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<InstallError::BadManifest>()) << fmt_install_error(result.error());
    if (!c.message.empty()) {
      EXPECT_EQ(fmt_install_error(result.error()), "the server sent a bad manifest: " + c.message);
    }
    for (const auto& r : server.requests()) EXPECT_EQ(r.target.find("/content/"), std::string::npos);
    auto after = snapshot(root, true);
    for (auto it = after.begin(); it != after.end();) {
      it = it->first.starts_with(".kel/staging") ? after.erase(it) : std::next(it);
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(read_file(place.path() / "outside.txt"), "beside the folder");
  }
}

}  // namespace
}  // namespace kel::install

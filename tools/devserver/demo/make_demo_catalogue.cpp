// Writes the demo catalogue: the demo game with release 1.0.0 on "stable" and
// 1.1.0-beta on "beta" (changed, added, removed, unchanged and empty files,
// so that install, update by patch, verify and repair all have work), a
// second game with nothing published, accounts, codes and achievements.
//
//   kel_devserver_make_demo OUT_DIR GAME_R1 GAME_R2 MEDIA_DIR

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "kel/devserver/testing/catalogue_writer.hpp"

namespace {

using namespace kel::devserver::testing;

// Deterministic bytes, so that every build writes the same catalogue.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  // A xorshift state of zero would stay zero for ever; the added 1 makes seed 0 start from 1.
  // Different seeds give unrelated-looking streams.
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// Each line depends only on its own number (chapter 3 has room 21), so story(200) is an exact
// prefix of story(230) and the beta's file differs only by 30 lines at the end.
std::string story(int chapters) {
  std::string out;
  for (int i = 1; i <= chapters; ++i)
    out += fmt::format("Chapter {}: the tester walks on and finds room number {} of the old keep.\n", i, i * 7);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Four arguments plus the program name. Wrong usage exits with 2, a failed write with 1.
  if (argc != 5) {
    std::cerr << "usage: kel_devserver_make_demo OUT_DIR GAME_R1 GAME_R2 MEDIA_DIR\n";
    return 2;
  }
  std::filesystem::path out = argv[1], game_r1 = argv[2], game_r2 = argv[3], media = argv[4];

  CatalogueDesc c;
  // The password is the same as the user name.
  auto user = [](std::int64_t id, std::string name, std::string display) {
    UserDesc u;
    u.id = id;
    u.username = name;
    u.password = name;
    u.display_name = std::move(display);
    return u;
  };
  c.users.push_back(user(1, "tester", "Test Tester"));
  // back() is the user just pushed, so these extras must follow their own push_back and come
  // before the next.
  c.users.back().achievements = {{"demo", "first-launch", 1700000500, 0}, {"demo", "collector", std::nullopt, 3}};
  c.users.push_back(user(2, "admin", "Admin"));
  c.users.back().is_admin = true;
  c.users.push_back(user(3, "limited", "Limited Tester"));
  // The other two accounts leave this list as UserDesc sets it.
  c.users.back().games = std::vector<std::string>{"demo"};
  c.users.back().play = {{"demo", 3600, 1700100000}};

  // "newbie" is not among the users above, while "tester" is.
  c.codes = {
      CodeDesc{"WELCOME-DEMO", false, std::nullopt, {"demo", "empty"}},
      CodeDesc{"JOIN-NEWBIE", false, "newbie", {"demo"}},
      CodeDesc{"RESET-TESTER", true, "tester", {}},
  };
  // The last field stays empty here and is filled just below, before c.games takes its copy of
  // demo.
  GameDesc demo{"demo", "Demo Game", "A small program that prints what the launcher hands it.", {"stable", "beta"}, {}};
  demo.achievements = {
      {"first-launch", "First launch", "Start the game once.", false, std::nullopt, "first-launch.svg"},
      {"collector", "Collector", "Find ten keys.", false, 10, "collector.svg"},
      {"secret", "Hidden room", "Find the room behind the wall.", true, std::nullopt, "secret.svg"},
  };
  c.games = {demo, GameDesc{"empty", "Second Game", "Nothing is published yet.", {"stable"}, {}}};

  std::string levels1 = noise(256 * 1024, 1);
  std::string levels2 = levels1;
  // The text is exactly 16 characters, as long as what it replaces, so no later byte moves: four
  // small islands change inside 256 KiB.
  for (std::size_t at : {1000u, 50000u, 120000u, 200000u}) levels2.replace(at, 16, "level changed!!!");
  // The file also grows at the end, from 262144 to 266240 bytes.
  levels2 += noise(4096, 2);
  std::string common = noise(64 * 1024, 3);

  auto file = [](std::string path, std::string content) { return FileDesc{std::move(path), std::move(content), false, std::nullopt}; };
  // The content stays empty and a source path is given instead. Both releases use the same path in
  // the build, but a different binary.
  auto program = [](const std::filesystem::path& from) { return FileDesc{"bin/kel-demo-game", "", true, from}; };
  BuildDesc b1{"linux-x64", "bin/kel-demo-game", {},
               {program(game_r1), file("data/levels.dat", levels1), file("data/story.txt", story(200)),
                file("data/common.bin", common), file("data/empty.flag", ""),
                file("data/only-in-stable.txt", "This file is gone in the beta.\n")}};
  // Against b1 the program, levels and story change, common.bin and empty.flag stay the same, and
  // one text file gives way to another.
  BuildDesc b2{"linux-x64", "bin/kel-demo-game", {"--from-manifest"},
               {program(game_r2), file("data/levels.dat", levels2), file("data/story.txt", story(230)),
                file("data/common.bin", common), file("data/empty.flag", ""),
                file("data/new-in-beta.txt", "New in the beta.\n")}};
  ReleaseDesc r1;
  r1.id = 1;
  r1.game = "demo";
  r1.version = "1.0.0";
  r1.notes = "First build.";
  r1.created_at = 1700000000;
  r1.channels = {"stable"};
  r1.builds = {b1};
  // Starts as a copy, so r2 keeps the game "demo"; every other field set on r1 is replaced below.
  ReleaseDesc r2 = r1;
  r2.id = 2;
  r2.version = "1.1.0-beta";
  r2.notes = "More story, changed levels.";
  // 86400 seconds, one day, after the first release.
  r2.created_at = 1700086400;
  r2.channels = {"beta"};
  r2.builds = {b2};
  c.releases = {r1, r2};
  // These names must match the icons given in the achievements above; each is taken from the file
  // of that name in MEDIA_DIR.
  for (const char* icon : {"first-launch.svg", "collector.svg", "secret.svg"})
    c.media.push_back(FileDesc{icon, "", false, media / icon});

  // Until here the catalogue is only a description in memory; this call writes it to OUT_DIR.
  if (auto r = write_catalogue(out, c); !r) {
    std::cerr << "kel_devserver_make_demo: " << r.error() << "\n";
    return 1;
  }
  return 0;
}

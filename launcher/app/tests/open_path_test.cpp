// open_path with a stand-in opener on PATH that writes down what it was
// handed: a folder is shown as it is, anything else by the folder that holds
// it, so no file is ever opened (or run) by its handler.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/command_harness.hpp"

namespace fs = std::filesystem;
using kel::test::CommandHarness;

namespace {

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string path_args(const std::string& path) {
  return kel::json::write_compact(kel::json::Value{{"path", path}});
}

TEST(OpenPath, HandsTheOpenerOnlyFolders) {
  CommandHarness h;
  const fs::path root = h.temp.path();
  const fs::path bin = root / "bin", log = root / "opened";
  fs::create_directories(bin);
  {
    // One line per start: the number of arguments, then the first.
    std::ofstream opener(bin / "xdg-open");
    opener << "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> '" << log.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ASSERT_EQ(::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1), 0);

  const fs::path game = root / "games" / "demo";
  fs::create_directories(game / "data");
  std::ofstream(game / "evil.desktop") << "[Desktop Entry]\nExec=sh -c 'touch pwned'\n";
  std::ofstream(game / "demo.sh") << "#!/bin/sh\n";
  fs::permissions(game / "demo.sh", fs::perms::owner_all);
  fs::create_symlink(game / "demo.sh", game / "data" / "link-to-game");
  fs::create_symlink(game / "data", root / "link-to-folder");
  std::ofstream(root / "-rf") << "";
  ASSERT_EQ(::chdir(root.c_str()), 0);

  struct Case {
    std::string path;
    std::string handed;
  };
  const Case cases[] = {
      {game.string(), game.string()},
      {(game / "data").string() + "/", (game / "data").string() + "/"},
      {(game / "evil.desktop").string(), game.string()},
      {(game / "demo.sh").string(), game.string()},
      {(game / "data" / "link-to-game").string(), (game / "data").string()},
      {(root / "link-to-folder").string(), (root / "link-to-folder").string()},
      {"/dev/null", "/dev"},
      {"-rf", "."},
      {"games/demo/demo.sh", "games/demo"},
  };
  std::size_t started = 0;
  auto handed_last = [&](const std::string& path) -> std::string {
    const std::string answer = h.call("open_path", path_args(path));
    if (answer != "ok:null") return answer;
    ++started;
    std::vector<std::string> lines;
    for (int i = 0; i < 6000 && (lines = lines_of(log)).size() < started; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (lines.size() != started) return "started " + std::to_string(lines.size()) + " times";
    return lines.back();
  };
  for (const Case& c : cases) EXPECT_EQ(handed_last(c.path), "1 " + c.handed) << c.path;

  // What does not exist starts nothing: the next start is the only one after.
  const std::string missing = R"(err:{"code":"not_found","message":"that folder does not exist yet"})";
  EXPECT_EQ(handed_last((game / "missing").string()), missing);
  EXPECT_EQ(handed_last((game / "demo.sh" / "inside").string()), missing);
  EXPECT_EQ(handed_last(game.string()), "1 " + game.string());
  EXPECT_FALSE(fs::exists(game / "pwned"));
}

}  // namespace

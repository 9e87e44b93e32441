#pragma once
// An installed game for the tests of work cut short in its folder, and what
// the folder may be once an uninstall was: the whole game, an unfinished
// uninstall, or uninstalled.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "engine_fixture.hpp"
#include "kel/install/context.hpp"
#include "kel/install/state.hpp"
#include "kel/install/unfinished_work.hpp"
#include "kel/install/uninstall.hpp"

namespace kel::install::testing {

using Files = std::map<std::string, std::string>;

// The game's files; two span several blocks of the disk.
inline const Files& installed_game() {
  static const Files files = {{"bin/game", "exe"},
                              {"data/level.pak", std::string(300000, 'l')},
                              {"data/music.ogg", std::string(200000, 'm')},
                              {"readme.txt", "read me"}};
  return files;
}

// What an uninstall leaves: the player's save, which the game wrote.
inline const Files& left_by_the_game() {
  static const Files files = {{"saves/", ""}, {"saves/slot1.sav", "my progress"}};
  return files;
}

inline InstallContext game_context(const std::filesystem::path& root) {
  InstallContext ctx;
  ctx.root = root;
  ctx.game = "game";
  ctx.platform = Platform::linux_x64;
  return ctx;
}

// The game in the folder with its state, and the player's save beside it.
inline void install_by_hand(const std::filesystem::path& root) {
  InstallState state{"game", 7, "1.0", Platform::linux_x64, "bin/game", {}, {}};
  for (const auto& [path, content] : installed_game()) {
    write_file(root / path, content);
    state.files.push_back({path, Sha256::of(content), content.size(), false});
  }
  ASSERT_TRUE(write_state_file(state_path(root), state));
  write_file(root / "saves" / "slot1.sav", "my progress");
}

// "none", "commit of {version}", "uninstall", or "error: {text}" (the text
// that names the record).
inline std::string unfinished_work_text(const std::filesystem::path& root) {
  auto opened = platform::open_dir(root);
  if (!opened) return "error: " + opened.error().message();
  UniqueFd fd(*opened);
  auto work = unfinished_work_at(fd.get());
  if (!work) return "error: " + fmt_record_error(root, work.error());
  switch (work->kind) {
    case UnfinishedKind::none: return "none";
    case UnfinishedKind::commit: return "commit of " + (work->committing ? work->committing->version : "?");
    case UnfinishedKind::uninstall: return "uninstall";
  }
  return "?";
}

// Uninstalls the game in a child process: false when the uninstall hook ended
// the child at its step, true when the uninstall ran to the end (or the child
// ended otherwise, a failure of the test).
inline bool uninstall_in_child(const std::filesystem::path& root) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(uninstall_game(game_context(root)) ? 3 : 4);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    ADD_FAILURE() << "the uninstalling child did not exit";
    return true;
  }
  if (WEXITSTATUS(status) == 0) return false;
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the uninstall failed";
  return true;
}

// What an uninstall cut short may leave: the whole game (as `installed`,
// ".kel" included); an unfinished uninstall, with no state that names the
// game once a file of it is gone; or the game gone and the player's files left.
inline void expect_whole_unfinished_or_uninstalled(const std::filesystem::path& root, const Files& installed) {
  Files game_files;
  for (const auto& [path, content] : installed)
    if (!path.starts_with(".kel")) game_files.emplace(path, content);
  const std::string work = unfinished_work_text(root);
  if (work == "uninstall") {
    if (snapshot(root, false) != game_files) {
      EXPECT_FALSE(load_install_state(root).value());
    }
    return;
  }
  EXPECT_EQ(work, "none");
  if (snapshot(root, true) != installed) {
    EXPECT_FALSE(load_install_state(root).value());
    EXPECT_EQ(snapshot(root, false), left_by_the_game());
  }
}

}  // namespace kel::install::testing

// Uninstall on disks that lose power: whatever the disk kept of an uninstall
// cut short, the folder comes back as the whole installed game, as an
// unfinished uninstall that the next one completes, or as uninstalled.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "engine_fixture.hpp"
#include "kel/install/state.hpp"
#include "kel/install/uninstall.hpp"
#include "kel/install/unfinished_work.hpp"
#include "kel/testing/power_cut_volume.hpp"
#include "uninstall_steps.hpp"

namespace kel::install {
namespace {

using test_support::PowerCutFs;
using test_support::PowerSwitch;
using testing::snapshot;
using testing::write_file;
using Files = std::map<std::string, std::string>;

const Files kInstalled = {{"bin/game", "exe"}, {"data/level.pak", std::string(300000, 'l')},
                          {"data/music.ogg", std::string(200000, 'm')}, {"readme.txt", "read me"}};
const Files kLeftByTheGame = {{"saves/", ""}, {"saves/slot1.sav", "my progress"}};

InstallContext context_for(const std::filesystem::path& root) {
  InstallContext ctx;
  ctx.root = root;
  ctx.game = "game";
  ctx.platform = Platform::linux_x64;
  return ctx;
}

// The installed game, all of it on the disk.
void install_durably(const std::filesystem::path& root) {
  InstallState state{"game", 7, "1.0", Platform::linux_x64, "bin/game", {}, {}};
  for (const auto& [path, content] : kInstalled) {
    write_file(root / path, content);
    state.files.push_back({path, Sha256::of(content), content.size(), false});
  }
  ASSERT_TRUE(write_state_file(state_path(root), state));
  write_file(root / "saves" / "slot1.sav", "my progress");
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::syncfs(fd), 0);
  ::close(fd);
}

std::string work_in(const std::filesystem::path& root) {
  auto opened = platform::open_dir(root);
  if (!opened) return "error: " + opened.error().message();
  UniqueFd fd(*opened);
  auto work = unfinished_work_at(fd.get());
  if (!work) return "error: " + work.error().message();
  return work->kind == UnfinishedKind::none ? "none" : work->kind == UnfinishedKind::commit ? "commit" : "uninstall";
}

// What the disk holds of the writes since its last flush when the power
// goes: a random half, so that any order among them can come back and only
// the flushes order anything; or all, as when the kernel's own write-back
// had just run. (With none kept, what was not flushed simply rolls back.)
enum class Kept { half, all };

class UninstallPowerCut : public ::testing::TestWithParam<std::tuple<PowerCutFs, Kept>> {};

TEST_P(UninstallPowerCut, EveryStepCutShortComesBackWholeUnfinishedOrUninstalled) {
  test_support::PowerCutOptions options;
  options.keep_percent = std::get<1>(GetParam()) == Kept::half ? 50 : 0;
  options.seed = 11;
  KEL_POWER_CUT_VOLUME_OR_SKIP(volume, std::get<0>(GetParam()), options);
  const auto root = volume.root() / "game";
  install_durably(root);
  const Files installed = snapshot(root, true);
  const Files game_files = snapshot(root, false);

  static PowerSwitch power;
  static int cut_at = 0;
  static std::string written_back;  // the folder whose file system is flushed before the cut
  written_back = std::get<1>(GetParam()) == Kept::all ? root.string() : std::string();
  set_uninstall_hook_for_testing([](int step) {
    if (step != cut_at) return;
    if (!written_back.empty()) {
      const int fd = ::open(written_back.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) (void)::syncfs(fd);
    }
    (void)power.cut();
    ::_exit(0);
  });
  int cuts = 0;
  for (cut_at = 1;; ++cut_at) {
    SCOPED_TRACE(cut_at);
    std::filesystem::remove_all(root);
    install_durably(root);
    power = volume.power_switch();
    const pid_t child = ::fork();
    if (child == 0) ::_exit(uninstall_game(context_for(root)) ? 3 : 4);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) break;  // past the last step
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ++cuts;
    ASSERT_TRUE(volume.restore_power());

    const std::string work = work_in(root);
    const Files now = snapshot(root, true);
    if (work == "uninstall") {
      // No state names the game once a file of it is gone.
      if (snapshot(root, false) != game_files) {
        EXPECT_FALSE(load_install_state(root));
      }
    } else {
      EXPECT_EQ(work, "none");
      if (now != installed) {
        EXPECT_FALSE(load_install_state(root));
        EXPECT_EQ(snapshot(root, false), kLeftByTheGame);
      }
    }
    const int saved = std::exchange(cut_at, -1);
    auto finished = uninstall_game(context_for(root));
    cut_at = saved;
    ASSERT_TRUE(finished) << fmt_install_error(finished.error());
    EXPECT_EQ(snapshot(root, true), kLeftByTheGame);
  }
  set_uninstall_hook_for_testing(nullptr);
  EXPECT_GE(cuts, static_cast<int>(kInstalled.size()) + 3);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, UninstallPowerCut,
                         ::testing::Combine(::testing::Values(PowerCutFs::ext4, PowerCutFs::xfs, PowerCutFs::btrfs),
                                            ::testing::Values(Kept::half, Kept::all)),
                         [](const auto& param_info) {
                           const Kept kept = std::get<1>(param_info.param);
                           return std::string(test_support::power_cut_fs_name(std::get<0>(param_info.param))) +
                                  (kept == Kept::half ? "_half_kept" : "_all_kept");
                         });

}  // namespace
}  // namespace kel::install

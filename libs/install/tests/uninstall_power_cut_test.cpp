// Uninstall on disks that lose power: whatever the disk kept of an uninstall
// cut short, the folder comes back as the whole installed game, as an
// unfinished uninstall that the next one completes, or as uninstalled; and
// once an uninstall has reported its end, as uninstalled.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <utility>

#include "kel/install/uninstall.hpp"
#include "kel/testing/power_cut_volume.hpp"
#include "uninstall_fixture.hpp"
#include "uninstall_steps.hpp"

namespace kel::install {
namespace {

using test_support::PowerCutFs;
using test_support::PowerSwitch;
using testing::expect_whole_unfinished_or_uninstalled;
using testing::game_context;
using testing::left_by_the_game;
using testing::snapshot;
using testing::uninstall_in_child;

// The game installed by hand, all of it on the disk.
void install_durably(const std::filesystem::path& root) {
  testing::install_by_hand(root);
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::syncfs(fd), 0);
  ::close(fd);
}

// What the disk holds of the writes since its last flush when the power
// goes: a random half, so that any order among them can come back and only
// the flushes order anything; all of them, as a disk that writes out its
// cache on the last of its power; or none, the file system having just been
// flushed (as its own timer or another program may do at any moment), so
// that everything the uninstall did before the cut is on the disk.
enum class Kept { half, all, flushed_just_before };

const char* kept_name(Kept kept) {
  switch (kept) {
    case Kept::half: return "half_kept";
    case Kept::all: return "all_kept";
    case Kept::flushed_just_before: return "flushed_just_before";
  }
  return "";
}

unsigned keep_percent(Kept kept) {
  switch (kept) {
    case Kept::half: return 50;
    case Kept::all: return 100;
    case Kept::flushed_just_before: return 0;
  }
  return 0;
}

class UninstallPowerCut : public ::testing::TestWithParam<std::tuple<PowerCutFs, Kept>> {};

TEST_P(UninstallPowerCut, EveryStepCutShortComesBackWholeUnfinishedOrUninstalled) {
  test_support::PowerCutOptions options;
  options.keep_percent = keep_percent(std::get<1>(GetParam()));
  options.seed = 11;
  KEL_POWER_CUT_VOLUME_OR_SKIP(volume, std::get<0>(GetParam()), options);
  const auto root = volume.root() / "game";
  install_durably(root);
  const auto installed = snapshot(root, true);

  static PowerSwitch power;
  static int cut_at = 0;
  static std::string flushed;  // the folder whose file system is flushed before the cut
  flushed = std::get<1>(GetParam()) == Kept::flushed_just_before ? root.string() : std::string();
  set_uninstall_hook_for_testing([](int step) {
    if (step != cut_at) return;
    if (!flushed.empty()) {
      const int fd = ::open(flushed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    if (uninstall_in_child(root)) break;  // past the last step
    ++cuts;
    ASSERT_TRUE(volume.restore_power());

    expect_whole_unfinished_or_uninstalled(root, installed);
    const int saved = std::exchange(cut_at, -1);
    auto finished = uninstall_game(game_context(root));
    cut_at = saved;
    ASSERT_TRUE(finished) << fmt_install_error(finished.error());
    EXPECT_EQ(snapshot(root, true), left_by_the_game());
  }
  set_uninstall_hook_for_testing(nullptr);
  EXPECT_GE(cuts, static_cast<int>(testing::installed_game().size()) + 3);
}

// An uninstall that reported success, and the power goes right after it on a
// disk that keeps none of the writes it was not told to flush: the game is
// still uninstalled, with no record to say that an uninstall did not finish.
class UninstallPowerCutAtTheEnd : public ::testing::TestWithParam<PowerCutFs> {};

TEST_P(UninstallPowerCutAtTheEnd, AReportedUninstallStaysDone) {
  KEL_POWER_CUT_VOLUME_OR_SKIP(volume, GetParam());
  const auto root = volume.root() / "game";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(root);
    install_durably(root);
    const auto power = volume.power_switch();
    const pid_t child = ::fork();
    if (child == 0) {
      if (!uninstall_game(game_context(root))) ::_exit(4);
      ::_exit(power.cut() ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the uninstall failed (4) or the power could not be cut (5)";
    ASSERT_TRUE(volume.restore_power());
    EXPECT_EQ(testing::unfinished_work_text(root), "none");
    EXPECT_FALSE(std::filesystem::exists(root / ".kel"));
    EXPECT_EQ(snapshot(root, true), left_by_the_game());
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, UninstallPowerCut,
                         ::testing::Combine(::testing::Values(PowerCutFs::ext4, PowerCutFs::xfs, PowerCutFs::btrfs),
                                            ::testing::Values(Kept::half, Kept::all, Kept::flushed_just_before)),
                         [](const auto& param_info) {
                           return std::string(test_support::power_cut_fs_name(std::get<0>(param_info.param))) + "_" +
                                  kept_name(std::get<1>(param_info.param));
                         });

INSTANTIATE_TEST_SUITE_P(FileSystems, UninstallPowerCutAtTheEnd,
                         ::testing::Values(PowerCutFs::ext4, PowerCutFs::xfs, PowerCutFs::btrfs),
                         [](const auto& param_info) { return std::string(test_support::power_cut_fs_name(param_info.param)); });

}  // namespace
}  // namespace kel::install

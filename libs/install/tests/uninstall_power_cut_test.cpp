// Uninstall on disks that lose power: whatever the disk kept of an uninstall
// cut short, the folder comes back as the whole installed game, as an
// unfinished uninstall that the next one completes, or as uninstalled.

#include <gtest/gtest.h>
#include <fcntl.h>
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
  const auto installed = snapshot(root, true);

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

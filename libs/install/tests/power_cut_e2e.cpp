// An install, an update and a repair that lose power at each of their steps,
// on ext4, XFS and btrfs volumes whose disk keeps only what was flushed: the
// same task run again after the power comes back ends with the release byte
// for byte (every file and the state); it never answers success over wrong
// bytes, and the user's files stay. Everything a power loss leaves here the
// run can mend, so the run after it never fails. A task that reported its
// end keeps it when the power goes right after.
//
// The cut comes from the engine itself, run in a forked child: half way
// through the downloads' bytes, after each download, after each object
// staged, at the start of the commit and after each step of the commit. Just before it the folders that the run writes
// in are flushed (as the journal's own timer or another program's flush may
// do at any moment), so that the file system's journal has just carried
// whatever names and sizes the run had made by then, whether or not their
// data was flushed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <tuple>

#include "kel/api/api_client.hpp"
#include "kel/devserver/testing/catalogue_writer.hpp"
#include "kel/install/driver.hpp"
#include "kel/install/state.hpp"
#include "kel/testing/power_cut_volume.hpp"
#include "kel/testing/test_data.hpp"
#include "catalogue_server.hpp"
#include "commit.hpp"
#include "engine_fixture.hpp"
#include "uninstall_fixture.hpp"

namespace kel::install {
namespace {

namespace dt = kel::devserver::testing;
using test_support::noise;
using test_support::PowerCutFs;
using test_support::PowerCutVolume;
using test_support::PowerSwitch;
using testing::read_file;
using testing::snapshot;
using testing::write_file;

using testing::Files;
using testing::release_desc;

// A download large enough to be put on the disk by the download stage, a
// patched executable, a local copy, two paths of one content, an empty file.
const Files& release1() {
  static const Files files = {
      {"bin/game", noise(200000, 1)},
      {"data/big.pak", noise(1500000, 2)},
      {"data/a.bin", noise(120000, 3)},
      {"data/dup1.txt", std::string(30000, 'd')},
      {"data/dup2.txt", std::string(30000, 'd')},
      {"empty.txt", ""},
      {"old/stale.txt", "stale"},
      {"readme.txt", std::string(2000, 'r') + " v1"},
  };
  return files;
}

const Files& release2() {
  static const Files files = [] {
    Files f = release1();
    std::string& game = f["bin/game"];
    for (std::size_t i = 1000; i < game.size(); i += 40000) game[i] = static_cast<char>(game[i] ^ 0x5a);
    std::string& big = f["data/big.pak"];
    big.insert(big.size() / 2, "inserted in the middle of 2.0");
    f["data/a-copy.bin"] = f["data/a.bin"];
    f.erase("old/stale.txt");
    f["readme.txt"] = std::string(2000, 'r') + " v2";
    f["new/file.bin"] = noise(50000, 12);
    return f;
  }();
  return files;
}

dt::CatalogueDesc catalogue() {
  auto cat = dt::basic_catalogue();
  cat.releases.push_back(release_desc(1, "game", "1.0", release1(), {"zstd-prefix"}, {"stable"}));
  cat.releases.push_back(release_desc(2, "game", "2.0", release2(), {"zstd-prefix"}, {"beta"}));
  return cat;
}

using Server = testing::CatalogueServer;

enum class Task { install, update, repair };

const char* task_name(Task task) {
  switch (task) {
    case Task::install: return "install";
    case Task::update: return "update";
    case Task::repair: return "repair";
  }
  return "";
}

// The child's way to the cut: every point it passes counts, and at the
// chosen one it flushes a neighbour's file, cuts the power and ends.
struct CutPlan {
  std::atomic<int> passed{0};
  int at = -1;
  PowerSwitch power;
  std::vector<std::string> folders;  // flushed before the cut, where they are
};
CutPlan g_cut;

void pass_a_point() {
  if (g_cut.passed.fetch_add(1) + 1 != g_cut.at) return;
  for (const auto& folder : g_cut.folders) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::fsync(fd);
    ::close(fd);
  }
  ::_exit(g_cut.power.cut() ? 0 : 5);
}

constexpr int kRanToTheEnd = 3;

class PowerCutSweep : public ::testing::TestWithParam<std::tuple<PowerCutFs, Task>> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Server::process().clear_faults());
    auto made = PowerCutVolume::make(std::get<0>(GetParam()));
    if (!made && made.error().unavailable) GTEST_SKIP() << "no power-cut volume here: " << made.error().reason;
    ASSERT_TRUE(made) << made.error().reason;
    volume_.emplace(std::move(*made));
    ctx_.root = volume_->root() / "game";
    ctx_.game = "game";
    ctx_.api = new_api_client(Server::process().base_url(), std::nullopt);
    ASSERT_TRUE(api_login(ctx_.api, "tester", "secret"));
    ctx_.concurrency = 4;
    ctx_.platform = Platform::linux_x64;
  }

  Task task() const { return std::get<1>(GetParam()); }
  const Files& target() const { return task() == Task::update ? release2() : release1(); }

  std::expected<InstallState, InstallError> run_task(const InstallContext& ctx) {
    return install_release(ctx, task() == Task::update ? 2 : 1, task() == Task::repair);
  }

  // The folder as the task finds it, on the disk: nothing (install), 1.0
  // (update), 1.0 with damage (repair); with a file of the user's. 1.0 is
  // installed once and copied in from then on.
  void prepare() {
    std::filesystem::remove_all(ctx_.root);
    if (task() != Task::install) {
      if (!installed_) {
        installed_.emplace();
        auto installed = install_release(ctx_, 1, false);
        ASSERT_TRUE(installed) << fmt_install_error(installed.error());
        std::filesystem::copy(ctx_.root, installed_->path() / "game", std::filesystem::copy_options::recursive);
      } else {
        std::filesystem::copy(installed_->path() / "game", ctx_.root, std::filesystem::copy_options::recursive);
      }
    }
    if (task() == Task::repair) {
      std::string game = release1().at("bin/game");
      game[77] = static_cast<char>(game[77] ^ 1);
      write_file(ctx_.root / "bin/game", game);
      write_file(ctx_.root / "data/big.pak", "");
      std::filesystem::remove(ctx_.root / "readme.txt");
    }
    write_file(ctx_.root / "saves/slot1.sav", "my progress");
    int fd = ::open(volume_->root().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::syncfs(fd), 0);
    ::close(fd);
  }

  // Runs the task in a child that loses power at point `at`; false when the
  // task passed fewer points than that.
  bool cut_at(int at) {
    g_cut.passed = 0;
    g_cut.at = at;
    g_cut.power = volume_->power_switch();
    const auto run_folder = staging_path(ctx_.root) / std::to_string(task() == Task::update ? 2 : 1);
    g_cut.folders = {(run_folder / "obj").string(), (run_folder / "dl").string(), ctx_.root.string()};
    pid_t child = ::fork();
    if (child == 0) {
      InstallContext ctx = ctx_;
      ctx.api = new_api_client(ctx_.api.base_url, ctx_.api.token);
      std::uint64_t downloads_seen = 0;
      bool half_way = false;
      ctx.reporter = [&downloads_seen, &half_way](const Progress& p) {
        if (const auto* d = std::get_if<Progress::Downloading>(&p.stage)) {
          // One point half way through the bytes (downloads under way), and
          // one per finished download.
          static std::mutex mutex;
          std::lock_guard lock(mutex);
          if (!half_way && d->done * 2 >= d->total && d->files_done < d->files_total) {
            half_way = true;
            pass_a_point();
          }
          if (d->files_done <= downloads_seen) return;
          downloads_seen = d->files_done;
          pass_a_point();
        } else if (std::holds_alternative<Progress::Applying>(p.stage) ||
                   std::holds_alternative<Progress::Committing>(p.stage)) {
          pass_a_point();
        }
      };
      set_commit_hook_for_testing([](int) { pass_a_point(); });
      auto r = run_task(ctx);
      ::_exit(r ? kRanToTheEnd : 4);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) == kRanToTheEnd) return false;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed before its point (4) or could not cut (5)";
    return true;
  }

  // After the power came back: the task again, and what it left.
  void finish_and_check(int at) {
    auto finished = run_task(ctx_);
    if (!finished) {
      EXPECT_EQ(read_file(ctx_.root / "saves/slot1.sav"), "my progress") << "the user's file is kept";
      // Everything a power loss can leave here the run can mend: a failure
      // is a fault, listed with its text.
      EXPECT_FALSE(fmt_install_error(finished.error()).empty());
      failures_.push_back(fmt::format("{}: {}", at, fmt_install_error(finished.error())));
      return;
    }
    expect_the_release();
  }

  // The folder holds the release byte for byte, its state and nothing
  // unfinished, and the user's file.
  void expect_the_release() {
    EXPECT_EQ(read_file(ctx_.root / "saves/slot1.sav"), "my progress") << "the user's file is kept";
    Files on_disk;
    for (const auto& [path, content] : snapshot(ctx_.root)) {
      if (!path.ends_with("/") && path != "saves/slot1.sav") on_disk[path] = content;
    }
    bool whole = on_disk == target();
    for (const auto& [path, content] : target()) {
      auto it = on_disk.find(path);
      EXPECT_TRUE(it != on_disk.end() && it->second == content)
          << "success, but " << path << " is "
          << (it == on_disk.end() ? std::string("missing") : fmt::format("{} bytes of other content", it->second.size()));
    }
    EXPECT_TRUE(whole) << "success with a folder that is not the release";
    EXPECT_EQ(read_file(ctx_.root / ".kel/state.json"), reference_state_);
    EXPECT_FALSE(std::filesystem::exists(journal_path(ctx_.root)));
    EXPECT_FALSE(std::filesystem::exists(staging_path(ctx_.root)));
    EXPECT_EQ(testing::unfinished_work_text(ctx_.root), "none");
  }

  // The state that an uninterrupted run writes.
  void take_reference_state() {
    prepare();
    auto clean = run_task(ctx_);
    ASSERT_TRUE(clean) << fmt_install_error(clean.error());
    reference_state_ = read_file(ctx_.root / ".kel/state.json");
  }

  void sweep() {
    take_reference_state();
    if (HasFatalFailure()) return;

    const auto began = std::chrono::steady_clock::now();
    int points = 0;
    for (int at = 1;; ++at) {
      SCOPED_TRACE(fmt::format("{} on {}, power cut at point {}", task_name(task()),
                               test_support::power_cut_fs_name(volume_->fs()), at));
      prepare();
      if (HasFatalFailure()) return;
      if (!cut_at(at)) break;
      ++points;
      auto restored = volume_->restore_power();
      ASSERT_TRUE(restored) << restored.error().reason;
      finish_and_check(at);
    }
    set_commit_hook_for_testing(nullptr);
    EXPECT_GT(points, 10);
    EXPECT_TRUE(failures_.empty()) << fmt::format("{}", fmt::join(failures_, "; "));
    std::printf("%s on %s: %d power cuts in %.1f s; %zu runs after them failed%s\n", task_name(task()),
                test_support::power_cut_fs_name(volume_->fs()), points,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), failures_.size(),
                failures_.empty() ? "" : ":");
    for (const auto& f : failures_) std::printf("  at %s\n", f.c_str());
  }

  std::optional<PowerCutVolume> volume_;
  std::optional<testing::TempDir> installed_;  // 1.0 as the engine installs it
  InstallContext ctx_;
  std::string reference_state_;
  std::vector<std::string> failures_;
};

TEST_P(PowerCutSweep, TheTaskRunAgainEndsWithTheRelease) { sweep(); }

// The task reports success, and the power goes right after it, before
// anything else flushes the disk: the folder is the release, with no journal
// to say that its commit did not finish.
TEST_P(PowerCutSweep, AReportedEndSurvivesAPowerCutRightAfterIt) {
  take_reference_state();
  if (HasFatalFailure()) return;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("{} on {}, round {}", task_name(task()), test_support::power_cut_fs_name(volume_->fs()),
                             round));
    prepare();
    if (HasFatalFailure()) return;
    const auto power = volume_->power_switch();
    pid_t child = ::fork();
    if (child == 0) {
      InstallContext ctx = ctx_;
      ctx.api = new_api_client(ctx_.api.base_url, ctx_.api.token);
      auto r = run_task(ctx);
      if (!r) ::_exit(4);
      ::_exit(power.cut() ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the task failed (4) or the power could not be cut (5)";
    auto restored = volume_->restore_power();
    ASSERT_TRUE(restored) << restored.error().reason;
    expect_the_release();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, PowerCutSweep,
    ::testing::Combine(::testing::Values(PowerCutFs::ext4, PowerCutFs::xfs, PowerCutFs::btrfs),
                       ::testing::Values(Task::install, Task::update, Task::repair)),
    [](const auto& param_info) {
      return fmt::format("{}_{}", test_support::power_cut_fs_name(std::get<0>(param_info.param)),
                         task_name(std::get<1>(param_info.param)));
    });

}  // namespace
}  // namespace kel::install

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kel::install::testing::CatalogueServer::serve_the_tests(kel::install::catalogue);
  return RUN_ALL_TESTS();
}

// Install folders away from the plain case, against the devserver run as a
// real process: FAT and NTFS volumes (mounted through FUSE, as game
// libraries on drives shared with Windows are), a release that renames files
// by their letter case only, and a folder whose path is near the longest a
// path may be.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "kel/api/api_client.hpp"
#include "kel/devserver/testing/catalogue_writer.hpp"
#include "kel/devserver/testing/devserver_process.hpp"
#include "kel/install/driver.hpp"
#include "kel/install/paths.hpp"
#include "kel/install/state.hpp"
#include "kel/install/uninstall.hpp"
#include "kel/install/verify.hpp"
#include "kel/platform/beneath.hpp"
#include "kel/testing/fuse_volume.hpp"
#include "kel/testing/test_data.hpp"
#include "catalogue_server.hpp"
#include "engine_fixture.hpp"

namespace kel::install {
namespace {

namespace dt = kel::devserver::testing;
using test_support::FuseFs;
using test_support::FuseVolume;
using test_support::noise;
using testing::read_file;
using testing::snapshot;
using testing::TempDir;
using testing::write_file;

using Files = std::map<std::string, std::string>;

// Release 2.0 spells a folder and a file of 1.0 in other letter case: the
// plugin keeps its bytes (copied from the local file), the readme changes.
const Files& release1() {
  static const Files files = {
      {"bin/game", noise(90000, 1)},
      {"Mods/plugin.so", noise(30000, 2)},
      {"Mods/settings.ini", "volume=3"},
      {"readme.txt", "read me, 1.0"},
  };
  return files;
}
const Files& release2() {
  static const Files files = [] {
    Files f = release1();
    f.erase("Mods/plugin.so");
    f.erase("readme.txt");
    f["mods/plugin.so"] = release1().at("Mods/plugin.so");
    f["README.txt"] = "read me, 2.0";
    f["bin/game"] = noise(90000, 1) + "2.0";
    return f;
  }();
  return files;
}

std::vector<FileEntry> entries(const Files& files) {
  std::vector<FileEntry> out;
  for (const auto& [path, content] : files) out.push_back({path, Sha256::of(content), content.size(), false});
  return out;
}

dt::ReleaseDesc release_desc(std::int64_t id, std::string version, const Files& files, std::string channel) {
  dt::ReleaseDesc r;
  r.id = id;
  r.game = "game";
  r.version = std::move(version);
  r.channels = {std::move(channel)};
  dt::BuildDesc b;
  b.exe = "bin/game";
  for (const auto& [path, content] : files) b.files.push_back({path, content, path == b.exe, std::nullopt});
  r.builds.push_back(std::move(b));
  return r;
}

// What the devserver of these tests serves.
dt::CatalogueDesc catalogue() {
  auto cat = dt::basic_catalogue();
  cat.releases.push_back(release_desc(1, "1.0", release1(), "stable"));
  cat.releases.push_back(release_desc(2, "2.0", release2(), "beta"));
  return cat;
}

using Server = testing::CatalogueServer;

InstallContext context_for(std::filesystem::path root) {
  InstallContext ctx;
  ctx.root = std::move(root);
  ctx.game = "game";
  ctx.api = new_api_client(Server::process().base_url(), std::nullopt);
  auto user = api_login(ctx.api, "tester", "secret");
  EXPECT_TRUE(user) << (user ? "" : fmt_api_error(user.error()));
  ctx.concurrency = 4;
  ctx.platform = Platform::linux_x64;
  return ctx;
}

std::string run_error(const std::expected<InstallState, InstallError>& run) {
  return run ? "" : fmt_install_error(run.error());
}

// Every file of `files` reads back by its own path, and the folder lists no
// other file than these (under whatever spelling the volume kept).
void expect_files(const std::filesystem::path& root, const Files& files, bool case_kept) {
  for (const auto& [path, content] : files) EXPECT_TRUE(read_file(root / path) == content) << path;
  std::vector<std::string> listed;
  for (const auto& [path, content] : snapshot(root)) {
    if (!path.ends_with("/")) listed.push_back(case_kept ? path : unicode_lower(path));
  }
  std::vector<std::string> wanted;
  for (const auto& [path, content] : files) wanted.push_back(case_kept ? path : unicode_lower(path));
  std::sort(listed.begin(), listed.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(listed, wanted);
}

// Replaces the file at `path` by other bytes, by a rename as the commit
// places files. (fusefat loses track of a file written in place through a
// spelling other than its own.)
void damage(const std::filesystem::path& root, const std::string& path) {
  write_file(root / "damaged.tmp", "damaged");
  std::filesystem::rename(root / "damaged.tmp", root / path);
}

enum class Volume { disk, fat, ntfs };

std::string volume_name(const ::testing::TestParamInfo<Volume>& info) {
  switch (info.param) {
    case Volume::disk: return "Disk";
    case Volume::fat: return "Fat";
    case Volume::ntfs: return "Ntfs";
  }
  return "Unknown";
}

class OnVolume : public ::testing::TestWithParam<Volume> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Server::process().clear_faults());
    std::filesystem::path base = disk_.path();
    if (GetParam() != Volume::disk) {
      auto mounted = FuseVolume::mount(GetParam() == Volume::ntfs ? FuseFs::ntfs : FuseFs::fat);
      if (!mounted && mounted.error().unavailable) GTEST_SKIP() << "FUSE is unavailable here: " << mounted.error().reason;
      ASSERT_TRUE(mounted) << mounted.error().reason;
      volume_.emplace(std::move(*mounted));
      base = volume_->root();
    }
    ctx_ = context_for(base / "game");
  }

  bool case_kept() const { return GetParam() == Volume::disk || GetParam() == Volume::ntfs; }

  TempDir disk_;
  std::optional<FuseVolume> volume_;
  InstallContext ctx_;
};

TEST_P(OnVolume, InstallUpdateVerifyAndRepairThroughACaseOnlyRename) {
  auto installed = install_release(ctx_, 1, false);
  ASSERT_TRUE(installed) << run_error(installed);
  expect_files(ctx_.root, release1(), true);

  auto updated = install_release(ctx_, 2, false);
  ASSERT_TRUE(updated) << run_error(updated);
  // One file under each name of 2.0: on a volume that keeps case apart the
  // old spellings are gone; where case folds, the new file is not lost.
  expect_files(ctx_.root, release2(), case_kept());
  auto verified = verify_install(ctx_);
  ASSERT_TRUE(verified) << fmt_install_error(verified.error());
  EXPECT_EQ(*verified, std::vector<std::string>{});

  // The same commit applied once more, as the next run does after a crash
  // just before the journal was removed.
  Journal replay{*updated, moves_for(entries(release2())), stale_paths(entries(release1()), entries(release2()))};
  ASSERT_TRUE(write_journal_file(journal_path(ctx_.root), replay));
  auto recovered = install_release(ctx_, 2, false);
  ASSERT_TRUE(recovered) << run_error(recovered);
  expect_files(ctx_.root, release2(), case_kept());

  // Damage that verify names and repair mends, the renamed file included.
  damage(ctx_.root, "mods/plugin.so");
  damage(ctx_.root, "bin/game");
  verified = verify_install(ctx_);
  ASSERT_TRUE(verified) << fmt_install_error(verified.error());
  EXPECT_EQ(*verified, (std::vector<std::string>{"bin/game", "mods/plugin.so"}));
  auto repaired = install_release(ctx_, 2, true);
  ASSERT_TRUE(repaired) << run_error(repaired);
  expect_files(ctx_.root, release2(), case_kept());
  verified = verify_install(ctx_);
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, std::vector<std::string>{});

  // Every file of either release goes. (How ".kel" itself goes on a FUSE
  // volume is the uninstall tests' concern.)
  auto removed = uninstall_game(ctx_);
  if (GetParam() == Volume::disk) {
    ASSERT_TRUE(removed) << fmt_install_error(removed.error());
    EXPECT_FALSE(std::filesystem::exists(ctx_.root));
  } else {
    EXPECT_EQ(snapshot(ctx_.root), (std::map<std::string, std::string>{}));
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, OnVolume,
                         ::testing::Values(Volume::disk, Volume::fat, Volume::ntfs),
                         volume_name);

// A folder path this long is still a valid path, while its state file's
// whole path is longer than a path may be.
constexpr std::size_t kDeepFolderBytes = 4085;
static_assert(kDeepFolderBytes + std::string_view("/.kel/state.json").size() >= PATH_MAX);

std::filesystem::path deep_folder_below(const std::filesystem::path& base) {
  std::string path = base.string();
  while (kDeepFolderBytes - path.size() > 256 + 2) path += "/" + std::string(255, 'd');
  // The rest in one or two names, none empty and none longer than a name may be.
  if (std::size_t left = kDeepFolderBytes - path.size(); left > 256) path += "/" + std::string(left / 2 - 1, 'd');
  path += "/" + std::string(kDeepFolderBytes - path.size() - 1, 'd');
  return path;
}

class DeepFolder : public ::testing::Test {
 protected:
  void TearDown() override {
    // Removed through descriptors: the paths inside are too long for a plain removal.
    auto top = platform::open_dir(temp_.path());
    ASSERT_TRUE(top);
    UniqueFd top_fd(*top);
    EXPECT_TRUE(platform::remove_all_beneath(top_fd.get(), std::string(255, 'd')));
  }
  TempDir temp_;
};

TEST_F(DeepFolder, InstallsAndReadsBackItsState) {
  auto root = deep_folder_below(temp_.path());
  ASSERT_EQ(root.native().size(), kDeepFolderBytes);
  std::filesystem::create_directories(root);
  InstallContext ctx = context_for(root);

  auto installed = install_release(ctx, 1, false);
  ASSERT_TRUE(installed) << run_error(installed);
  auto loaded = load_install_state(root).value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *installed);
  auto own = installed_state(ctx);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->release_id, 1);

  auto top = platform::open_dir(root);
  ASSERT_TRUE(top);
  UniqueFd root_fd(*top);
  {
    auto fd = platform::open_beneath(root_fd.get(), "readme.txt", O_WRONLY | O_TRUNC);
    ASSERT_TRUE(fd);
    ::close(*fd);
  }
  auto damaged = verify_install(ctx);
  ASSERT_TRUE(damaged) << fmt_install_error(damaged.error());
  EXPECT_EQ(*damaged, std::vector<std::string>{"readme.txt"});
  auto repaired = install_release(ctx, own->release_id, true);
  ASSERT_TRUE(repaired) << run_error(repaired);
  damaged = verify_install(ctx);
  ASSERT_TRUE(damaged);
  EXPECT_EQ(*damaged, std::vector<std::string>{});

  auto updated = install_release(ctx, 2, false);
  ASSERT_TRUE(updated) << run_error(updated);
  EXPECT_EQ(load_install_state(root).value()->version, "2.0");
  ASSERT_TRUE(uninstall_game(ctx));
  for (const auto& [path, content] : release2()) {
    EXPECT_FALSE(platform::stat_beneath(root_fd.get(), path)) << path;
  }
  EXPECT_FALSE(platform::stat_beneath(root_fd.get(), ".kel"));
}

}  // namespace
}  // namespace kel::install

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kel::install::testing::CatalogueServer::serve_the_tests(kel::install::catalogue);
  return RUN_ALL_TESTS();
}

// The install engine against the devserver, run as a real process.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/syscall.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "kel/base/io_error.hpp"
#include "kel/testing/eventually.hpp"
#include "kel/testing/failing_volume.hpp"
#include "kel/testing/test_data.hpp"
#include "kel/api/api_client.hpp"
#include "kel/install/driver.hpp"
#include "kel/install/lock.hpp"
#include "kel/install/state.hpp"
#include "kel/install/uninstall.hpp"
#include "kel/install/unfinished_work.hpp"
#include "kel/install/verify.hpp"
#include "kel/testing/immutable_file.hpp"
#include "kel/devserver/testing/catalogue_writer.hpp"
#include "kel/devserver/testing/devserver_process.hpp"
#include "catalogue_server.hpp"
#include "engine_fixture.hpp"
#include "commit.hpp"
#include "kel_folder.hpp"
#include "uninstall_steps.hpp"

namespace kel::install {
namespace {

namespace dt = kel::devserver::testing;
using testing::read_file;
using testing::snapshot;
using testing::TempDir;
using testing::write_file;
using test_support::noise;


std::string edited(std::string s, std::uint32_t seed) {
  for (std::size_t i = 1000; i < s.size(); i += 40000) s[i] = static_cast<char>(s[i] ^ (0x5a + seed));
  s.insert(s.size() / 2, "inserted in the middle");
  return s;
}

using testing::Files;
using testing::release_desc;

const Files& release1() {
  static const Files files = {
      {"bin/game", noise(200000, 1)},
      {"data/a.bin", noise(120000, 2)},
      {"data/dup1.txt", std::string(3000, 'd')},
      {"data/dup2.txt", std::string(3000, 'd')},
      {"empty.txt", ""},
      {"old/stale.txt", "stale"},
      {"readme.txt", std::string(2000, 'r') + " v1"},
      {"flip", "a file that becomes a folder"},
  };
  return files;
}

Files release2_like(std::uint32_t seed) {
  Files f = release1();
  f["bin/game"] = edited(f["bin/game"], seed);
  f["data/a-copy.bin"] = f["data/a.bin"];  // served from the local file
  f.erase("old/stale.txt");
  f.erase("flip");
  f["flip/inside.txt"] = "now a folder";
  f["readme.txt"] = std::string(2000, 'r') + fmt::format(" v{}", seed);
  f["new/file.bin"] = noise(50000, seed + 10);
  return f;
}

const Files& release2() {
  static const Files files = release2_like(2);
  return files;
}
const Files& release3() {
  static const Files files = release2_like(3);
  return files;
}

// A large file that an update keeps and also puts at two new paths: one
// local copy into staging and one copy by the commit.
const Files& big_release1() {
  static const Files files = {{"bin/game", "big game 1.0"}, {"data/big.pak", noise(2u << 20, 40)}};
  return files;
}
const Files& big_release2() {
  static const Files files = [] {
    Files f = big_release1();
    f["bin/game"] = "big game 2.0";
    f["data/big-copy1.pak"] = f["data/big.pak"];
    f["data/big-copy2.pak"] = f["data/big.pak"];
    return f;
  }();
  return files;
}

// What the devserver of these tests serves.
dt::CatalogueDesc catalogue() {
  auto cat = dt::basic_catalogue();
  dt::GameDesc other;
  other.id = "other";
  other.title = "Other Game";
  other.channels = {"stable"};
  cat.games.push_back(other);
  cat.releases.push_back(release_desc(1, "game", "1.0", release1(), {"zstd-prefix", "bsdiff"}, {"stable"}));
  cat.releases.push_back(release_desc(2, "game", "2.0", release2(), {"zstd-prefix"}, {"beta"}));
  cat.releases.push_back(release_desc(3, "game", "3.0", release3(), {"bsdiff"}, {}));
  cat.releases.push_back(release_desc(10, "other", "9.0", {{"other.bin", "other game"}}, {}, {"stable"}));
  cat.releases.push_back(release_desc(20, "game", "big 1.0", big_release1(), {}, {}));
  cat.releases.push_back(release_desc(21, "game", "big 2.0", big_release2(), {}, {}));
  return cat;
}

using Server = testing::CatalogueServer;

ApiClient signed_in_client() {
  auto client = new_api_client(Server::process().base_url(), std::nullopt);
  auto user = api_login(client, "tester", "secret");
  EXPECT_TRUE(user) << (user ? "" : fmt_api_error(user.error()));
  return client;
}

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> stages;
  void operator()(const Progress& p) {
    std::lock_guard lock(mutex);
    if (stages.empty() || stages.back() != p.stage_name()) stages.emplace_back(p.stage_name());
  }
};

class InstallE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Server::process().clear_faults());
    ASSERT_TRUE(Server::process().clear_log());
    ctx_.root = folder_.path() / "game";
    ctx_.game = "game";
    ctx_.api = signed_in_client();
    ctx_.concurrency = 4;
    ctx_.platform = Platform::linux_x64;
    ctx_.reporter = [this](const Progress& p) { (*recorder_)(p); };
  }

  std::expected<InstallState, InstallError> install(std::int64_t release, bool repair = false) {
    return install_release(ctx_, release, repair);
  }

  void expect_release(const Files& files) {
    Files on_disk;
    for (const auto& [path, content] : snapshot(ctx_.root)) {
      if (!path.ends_with("/")) on_disk[path] = content;
    }
    EXPECT_EQ(on_disk.size(), files.size());
    for (const auto& [path, content] : files) {
      auto it = on_disk.find(path);
      ASSERT_NE(it, on_disk.end()) << path;
      EXPECT_TRUE(it->second == content) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(journal_path(ctx_.root)));
    EXPECT_FALSE(std::filesystem::exists(staging_path(ctx_.root)));
  }

  std::vector<nlohmann::json> requests(std::string_view part) {
    auto log = Server::process().request_log();
    EXPECT_TRUE(log);
    std::vector<nlohmann::json> out;
    for (const auto& e : *log) {
      if (e["target"].get<std::string>().find(part) != std::string::npos) out.push_back(e);
    }
    return out;
  }

  TempDir folder_;
  InstallContext ctx_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

bool executable(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

// Runs install(release) in a child that ends at commit step `step`, leaving
// its journal behind as a power loss would; true when the child did end there.
bool crash_commit_at(InstallContext ctx, std::int64_t release, int step) {
  static int crash_at = 0;
  crash_at = step;
  set_commit_hook_for_testing([](int at) {
    if (at == crash_at) ::_exit(0);
  });
  pid_t child = ::fork();
  if (child == 0) {
    ctx.api = new_api_client(ctx.api.base_url, ctx.api.token);
    ::_exit(install_release(ctx, release, false) ? 3 : 4);
  }
  int status = 0;
  bool crashed = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  set_commit_hook_for_testing(nullptr);
  return crashed;
}

TEST_F(InstallE2E, FreshInstallPlacesEveryFileWithItsExecBitAndState) {
  auto state = install(1);
  ASSERT_TRUE(state) << fmt_install_error(state.error());
  expect_release(release1());
  EXPECT_TRUE(executable(ctx_.root / "bin" / "game"));
  EXPECT_FALSE(executable(ctx_.root / "readme.txt"));
  EXPECT_EQ(state->version, "1.0");
  auto loaded = load_install_state(ctx_.root).value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *state);
  EXPECT_EQ(recorder_->stages,
            (std::vector<std::string>{"planning", "downloading", "applying", "committing", "done"}));
  // One object per distinct content: the two equal files came from one
  // download (the empty file may need no request at all).
  auto fetched = requests("/content/");
  std::set<std::string> targets;
  for (const auto& e : fetched) targets.insert(e["target"].get<std::string>());
  EXPECT_EQ(targets.size(), fetched.size());
  EXPECT_GE(fetched.size(), release1().size() - 2);
  EXPECT_LE(fetched.size(), release1().size() - 1);

  // Installing the same release again fetches nothing.
  ASSERT_TRUE(Server::process().clear_log());
  ASSERT_TRUE(install(1));
  EXPECT_TRUE(requests("/content/").empty());
  expect_release(release1());
}

TEST_F(InstallE2E, UpdatesByEitherPatchFormatFetchOnlyWhatChanged) {
  for (std::int64_t release : {2, 3}) {
    SCOPED_TRACE(release);
    TempDir other;
    ctx_.root = other.path() / "game";
    ASSERT_TRUE(install(1));
    // The server offers the changed executable as a patch of this format.
    PlanRequest have;
    for (const auto& [path, content] : release1()) have.have.push_back({path, Sha256::of(content)});
    auto plan = fetch_plan(ctx_.api, release, Platform::linux_x64, have);
    ASSERT_TRUE(plan);
    auto wanted = Sha256::of((release == 2 ? release2() : release3()).at("bin/game"));
    bool patched = false;
    for (const auto& item : plan->items) {
      if (item.to != wanted) continue;
      const auto* patch = std::get_if<PatchSource>(&item.source);
      ASSERT_NE(patch, nullptr);
      EXPECT_EQ(patch->format, release == 2 ? PatchFormat::zstd_prefix : PatchFormat::bsdiff);
      patched = true;
    }
    EXPECT_TRUE(patched);
    ASSERT_TRUE(Server::process().clear_log());
    auto updated = install(release);
    ASSERT_TRUE(updated) << fmt_install_error(updated.error());
    expect_release(release == 2 ? release2() : release3());
    EXPECT_TRUE(executable(ctx_.root / "bin" / "game"));
    // bin/game, readme.txt, flip/inside.txt and new/file.bin; the copy of
    // data/a.bin came from the local file, the unchanged files stayed.
    EXPECT_EQ(requests("/content/").size(), 4u);
    auto plans = requests("/plan");
    ASSERT_EQ(plans.size(), 1u);
    auto body = nlohmann::json::parse(plans[0]["body"].get<std::string>());
    EXPECT_EQ(body["have"].size(), release1().size());
  }
}

TEST_F(InstallE2E, ResumesADownloadCutShort) {
  auto plan = fetch_plan(ctx_.api, 1, Platform::linux_x64, {});
  ASSERT_TRUE(plan);
  std::string big;
  for (const auto& item : plan->items) {
    if (item.to == Sha256::of(release1().at("bin/game"))) big = item.stored_sha256.hex();
  }
  ASSERT_FALSE(big.empty());
  ASSERT_TRUE(Server::process().add_fault({{"kind", "cut"}, {"bytes", 50000}, {"times", 1}, {"match", big}}));
  auto state = install(1);
  ASSERT_TRUE(state) << fmt_install_error(state.error());
  expect_release(release1());
  auto fetches = requests(big);
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_TRUE(fetches[0]["range"].is_null());
  EXPECT_EQ(fetches[1]["range"], "bytes=50000-");
}

TEST_F(InstallE2E, ExpiredLinksOnTheFirstPlanAskForANewOne) {
  ctx_.concurrency = UINT64_MAX;  // capped: no thread per item, no thread exhaustion
  ASSERT_TRUE(Server::process().add_fault({{"kind", "status"}, {"status", 403}, {"times", 1}, {"match", "/content/"}}));
  auto state = install(1);
  ASSERT_TRUE(state) << fmt_install_error(state.error());
  expect_release(release1());
  EXPECT_EQ(requests("/plan").size(), 2u);
}

TEST_F(InstallE2E, LinksThatAlwaysExpireEndWithTheHashMessage) {
  ASSERT_TRUE(Server::process().add_fault({{"kind", "status"}, {"status", 403}, {"match", "/content/"}}));
  auto state = install(1);
  ASSERT_FALSE(state);
  EXPECT_EQ(fmt_install_error(state.error()), "downloaded bytes did not match their hash");
  EXPECT_EQ(requests("/plan").size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(ctx_.root / "bin"));
}

TEST_F(InstallE2E, AChangedLocalBaseIsExcludedAndReplacedByABlob) {
  ASSERT_TRUE(install(1));
  // Same size, other bytes: trusted by size, found out when used as a base.
  auto tampered = release1().at("bin/game");
  tampered[10] = static_cast<char>(tampered[10] ^ 1);
  write_file(ctx_.root / "bin" / "game", tampered);
  ASSERT_TRUE(Server::process().clear_log());
  auto state = install(2);
  ASSERT_TRUE(state) << fmt_install_error(state.error());
  expect_release(release2());
  auto plans = requests("/plan");
  ASSERT_EQ(plans.size(), 2u);
  auto second = nlohmann::json::parse(plans[1]["body"].get<std::string>());
  for (const auto& h : second["have"]) EXPECT_NE(h["path"], "bin/game");
  // Four objects in the first attempt; the second fetched only the blob and
  // took the three objects built before as finished.
  EXPECT_EQ(requests("/content/").size(), 5u);
}

TEST_F(InstallE2E, CancelStopsTheRunAndTheNextRunFinishesIt) {
  ctx_.reporter = [this](const Progress& p) {
    if (std::holds_alternative<Progress::Downloading>(p.stage)) ctx_.cancel->store(true);
  };
  auto state = install(1);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().is<InstallError::Cancelled>());
  EXPECT_FALSE(std::filesystem::exists(ctx_.root / "bin"));
  EXPECT_FALSE(load_install_state(ctx_.root).value());

  ctx_.cancel->store(false);
  ctx_.reporter = [](const Progress&) {};
  ASSERT_TRUE(install(1));
  expect_release(release1());
}

TEST_F(InstallE2E, VerifyFindsDamageAndRepairMendsItKeepingUserFiles) {
  ASSERT_TRUE(install(1));
  auto flipped = release1().at("data/a.bin");
  flipped[500] = static_cast<char>(flipped[500] ^ 0xff);
  write_file(ctx_.root / "data" / "a.bin", flipped);
  std::filesystem::remove(ctx_.root / "readme.txt");
  write_file(ctx_.root / "saves" / "slot1.sav", "my progress");

  auto damaged = verify_install(ctx_);
  ASSERT_TRUE(damaged) << fmt_install_error(damaged.error());
  EXPECT_EQ(*damaged, (std::vector<std::string>{"data/a.bin", "readme.txt"}));

  auto installed = installed_state(ctx_).value();
  ASSERT_TRUE(installed);
  auto repaired = install(installed->release_id, true);
  ASSERT_TRUE(repaired) << fmt_install_error(repaired.error());
  EXPECT_EQ(read_file(ctx_.root / "saves" / "slot1.sav"), "my progress");
  EXPECT_EQ(read_file(ctx_.root / "data" / "a.bin"), release1().at("data/a.bin"));
  EXPECT_EQ(read_file(ctx_.root / "readme.txt"), release1().at("readme.txt"));
  auto again = verify_install(ctx_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  ASSERT_TRUE(uninstall_game(ctx_));
  EXPECT_EQ(snapshot(ctx_.root, true), (std::map<std::string, std::string>{{"saves/", ""}, {"saves/slot1.sav", "my progress"}}));
}

TEST_F(InstallE2E, AnotherGamesFolderIsLeftAlone) {
  ASSERT_TRUE(install(1));
  auto before = snapshot(ctx_.root, true);
  InstallContext other = ctx_;
  other.game = "other";
  auto installed = install_release(other, 10, false);
  ASSERT_FALSE(installed);
  EXPECT_EQ(fmt_install_error(installed.error()), "game is installed here; pick an empty folder");
  auto verified = verify_install(other);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->empty());
  ASSERT_TRUE(uninstall_game(other));
  EXPECT_EQ(snapshot(ctx_.root, true), before);
}

TEST_F(InstallE2E, ASecondRunInTheSameFolderIsRefused) {
  std::filesystem::create_directories(ctx_.root);
  auto held = lock_install_dir(ctx_.root);
  ASSERT_TRUE(held);
  auto state = install(1);
  ASSERT_FALSE(state);
  EXPECT_EQ(fmt_install_error(state.error()), "another launcher is working in this install folder");
  EXPECT_TRUE(requests("/plan").empty());
}

TEST_F(InstallE2E, PlantedLinksAndEscapesInTheStateLeaveOutsideFilesAlone) {
  ASSERT_TRUE(install(1));
  TempDir outside;
  write_file(outside.path() / "victim.txt", "outside");
  write_file(folder_.path() / "victim.txt", "beside");
  std::filesystem::create_directory_symlink(outside.path(), ctx_.root / "linked");
  auto state = *load_install_state(ctx_.root).value();
  state.files.push_back({"linked/victim.txt", Sha256::of("outside"), 7, false});
  state.files.push_back({"../victim.txt", Sha256::of("beside"), 6, false});
  ASSERT_TRUE(write_state_file(ctx_.root / ".kel" / "state.json", state));

  auto updated = install(2);
  ASSERT_TRUE(updated) << fmt_install_error(updated.error());
  EXPECT_EQ(read_file(outside.path() / "victim.txt"), "outside");
  EXPECT_EQ(read_file(folder_.path() / "victim.txt"), "beside");

  state = *load_install_state(ctx_.root).value();
  state.files.push_back({"linked/victim.txt", Sha256::of("outside"), 7, false});
  state.files.push_back({"../victim.txt", Sha256::of("beside"), 6, false});
  ASSERT_TRUE(write_state_file(ctx_.root / ".kel" / "state.json", state));
  ASSERT_TRUE(verify_install(ctx_));
  ASSERT_TRUE(uninstall_game(ctx_));
  EXPECT_EQ(read_file(outside.path() / "victim.txt"), "outside");
  EXPECT_EQ(read_file(folder_.path() / "victim.txt"), "beside");
}

// A power loss before the commit's flush can leave a staged object's name
// over bytes the disk never got: zeros of its length (ext4) or nothing (XFS).
// The next run of an install, an update or a repair must not take it by its
// name: it stages the object again and commits the right bytes. An object
// left whole is used as it is, without a download.
TEST_F(InstallE2E, AStagedObjectWhoseBytesAreNotItsDigestIsStagedAgain) {
  struct Case {
    const char* name;
    std::int64_t release;
    bool repair;
    const Files& files;
    std::vector<std::string> zeroed, emptied, whole;  // paths whose objects are planted so
  };
  const Case cases[] = {
      {"install", 1, false, release1(), {"bin/game"}, {"data/a.bin"}, {"readme.txt"}},
      {"update", 2, false, release2(), {"bin/game"}, {"new/file.bin"}, {"flip/inside.txt"}},
      {"repair", 1, true, release1(), {"bin/game"}, {"data/a.bin"}, {"readme.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ctx_.root);
    if (c.release == 2 || c.repair) {
      ASSERT_TRUE(install(1));
    }
    if (c.repair) {
      // Damaged on disk: the repair needs these objects again.
      write_file(ctx_.root / "bin/game", "damaged");
      std::filesystem::remove(ctx_.root / "data/a.bin");
      std::filesystem::remove(ctx_.root / "readme.txt");
    }
    const auto obj = staging_path(ctx_.root) / std::to_string(c.release) / "obj";
    auto object = [&](const std::string& path) { return obj / Sha256::of(c.files.at(path)).hex(); };
    for (const auto& p : c.zeroed) write_file(object(p), std::string(c.files.at(p).size(), '\0'));
    for (const auto& p : c.emptied) write_file(object(p), "");
    for (const auto& p : c.whole) write_file(object(p), c.files.at(p));
    ASSERT_TRUE(Server::process().clear_log());

    auto state = install(c.release, c.repair);
    ASSERT_TRUE(state) << fmt_install_error(state.error());
    expect_release(c.files);
    auto verified = verify_install(ctx_);
    ASSERT_TRUE(verified);
    EXPECT_TRUE(verified->empty());
    // The whole object came from staging, not from the server.
    auto plan = fetch_plan(ctx_.api, c.release, Platform::linux_x64, {});
    ASSERT_TRUE(plan);
    for (const auto& p : c.whole) {
      for (const auto& item : plan->items) {
        if (item.to == Sha256::of(c.files.at(p))) {
          EXPECT_TRUE(requests(item.stored_sha256.hex()).empty()) << p;
        }
      }
    }
  }
}

// A commit cut short leaves its journal; before the next run finishes it the
// user puts something where a game file or folder must go. The run names it
// and says what to do; once it is moved away a repair completes.
TEST_F(InstallE2E, AJournalMeetingSomethingInTheWayNamesItAndRepairThenCompletes) {
  struct Case {
    const char* name;
    std::string in_the_way;  // relative path of what the user put there
    std::string expected;    // the part of the message after the local path
    std::function<void(const std::filesystem::path&)> put;
  };
  const Case cases[] = {
      {"a file where a folder must go", "new", " is in the way of new/file.bin; move it out of the install folder",
       [](const std::filesystem::path& root) { write_file(root / "new", "my notes"); }},
      {"a folder of the user's where a file must go", "readme.txt",
       " is a folder with files of its own in the way of a game file; move it out of the install folder",
       [](const std::filesystem::path& root) {
         std::filesystem::remove(root / "readme.txt");
         write_file(root / "readme.txt" / "notes.txt", "my notes");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ctx_.root);
    ASSERT_TRUE(install(1));
    ASSERT_TRUE(crash_commit_at(ctx_, 2, 1));
    ASSERT_TRUE(std::filesystem::exists(journal_path(ctx_.root)));
    c.put(ctx_.root);

    auto blocked = install(2);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(fmt_install_error(blocked.error()), (ctx_.root / c.in_the_way).string() + c.expected);
    EXPECT_TRUE(std::filesystem::exists(journal_path(ctx_.root)));

    auto moved_away = folder_.path() / "moved";
    std::filesystem::rename(ctx_.root / c.in_the_way, moved_away);
    auto repaired = install(2, true);
    ASSERT_TRUE(repaired) << fmt_install_error(repaired.error());
    expect_release(release2());
    std::filesystem::remove_all(moved_away);
  }
}

// Uninstall while a commit is half done: the files it already placed go too,
// not only those of the state it was replacing.
TEST_F(InstallE2E, UninstallDuringAHalfFinishedCommitRemovesItsPlacedFiles) {
  ASSERT_TRUE(install(1));
  write_file(ctx_.root / "saves" / "slot1.sav", "my progress");
  // Far enough into the commit that files only release 2 has are in place.
  ASSERT_TRUE(crash_commit_at(ctx_, 2, 6));
  ASSERT_TRUE(std::filesystem::exists(journal_path(ctx_.root)));
  ASSERT_TRUE(std::filesystem::exists(ctx_.root / "data" / "a-copy.bin"));

  ASSERT_TRUE(uninstall_game(ctx_));
  EXPECT_EQ(snapshot(ctx_.root, true), (std::map<std::string, std::string>{{"saves/", ""}, {"saves/slot1.sav", "my progress"}}));

  // A first install cut short in its commit has no state at all, only the journal.
  std::filesystem::remove_all(ctx_.root);
  ASSERT_TRUE(crash_commit_at(ctx_, 1, 2));
  ASSERT_FALSE(load_install_state(ctx_.root).value());
  ASSERT_TRUE(uninstall_game(ctx_));
  EXPECT_FALSE(std::filesystem::exists(ctx_.root));
}

// Runs uninstall in a child that ends at its step `step`, as a power loss
// would; true when the child did end there.
bool crash_uninstall_at(const InstallContext& ctx, int step) {
  static int crash_at = 0;
  crash_at = step;
  set_uninstall_hook_for_testing([](int at) {
    if (at == crash_at) ::_exit(0);
  });
  const pid_t child = ::fork();
  if (child == 0) ::_exit(uninstall_game(ctx) ? 3 : 4);
  int status = 0;
  const bool crashed = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  set_uninstall_hook_for_testing(nullptr);
  return crashed;
}

// An install into a folder whose uninstall did not finish completes that
// uninstall first (the user chose to remove those files), then installs
// afresh; the player's saves stay.
TEST_F(InstallE2E, AnInstallIntoAnUnfinishedUninstallCompletesItFirst) {
  ASSERT_TRUE(install(2));
  write_file(ctx_.root / "saves" / "slot1.sav", "my progress");
  // The record written, ".kel" emptied, the first game file gone.
  ASSERT_TRUE(crash_uninstall_at(ctx_, 3));
  ASSERT_FALSE(load_install_state(ctx_.root).value());
  ASSERT_TRUE(std::filesystem::exists(ctx_.root / kUninstallFile));

  auto installed = install(1);
  ASSERT_TRUE(installed) << fmt_install_error(installed.error());
  Files expected = release1();
  expected["saves/slot1.sav"] = "my progress";
  expect_release(expected);
  EXPECT_FALSE(std::filesystem::exists(ctx_.root / kUninstallFile));
}

// An update whose commit stops on a file it cannot replace leaves a journal
// over a folder of both releases. The repair that the launcher offers for it
// is of the release the commit was installing, and finishes it.
TEST_F(InstallE2E, ACommitStoppedOnAFileThatCannotBeReplacedIsFinishedByRepair) {
  ASSERT_TRUE(install(1));
  test_support::ImmutableFile held(ctx_.root / "readme.txt");
  if (!held.made()) GTEST_SKIP() << "no immutable files here (needs root and ext4, XFS or btrfs)";
  auto stopped = install(2);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(fmt_install_error(stopped.error()),
            fmt::format("replace {}: Operation not permitted (os error 1)", (ctx_.root / "readme.txt").string()));
  EXPECT_EQ(read_file(ctx_.root / "new" / "file.bin"), release2().at("new/file.bin"));
  EXPECT_EQ(load_install_state(ctx_.root).value()->version, "1.0");

  held.release();
  auto target = repair_target(ctx_);
  ASSERT_TRUE(target && *target);
  EXPECT_EQ((*target)->version, "2.0");
  auto repaired = install((*target)->release_id, true);
  ASSERT_TRUE(repaired) << fmt_install_error(repaired.error());
  expect_release(release2());
}

// The commit ends the process at step k; the next run must finish the job
// and leave exactly what an uninterrupted update leaves.
TEST_F(InstallE2E, SurvivesACrashAtEveryStepOfTheCommit) {
  TempDir base;
  ctx_.root = base.path() / "game";
  ASSERT_TRUE(install(1));
  auto template_root = base.path() / "template";
  std::filesystem::copy(ctx_.root, template_root, std::filesystem::copy_options::recursive |
                                                      std::filesystem::copy_options::copy_symlinks);
  // The reference: a clean install of release 2 in a folder of its own.
  ctx_.root = base.path() / "clean";
  ASSERT_TRUE(install(2));
  auto reference = snapshot(ctx_.root, false);
  auto reference_state = read_file(ctx_.root / ".kel" / "state.json");
  ctx_.root = base.path() / "game";
  ASSERT_TRUE(install(2));
  EXPECT_EQ(snapshot(ctx_.root, false), reference);

  static int crash_at = 0;
  set_commit_hook_for_testing([](int step) {
    if (step == crash_at) ::_exit(0);
  });
  int total = 0;
  for (crash_at = 1;; ++crash_at) {
    SCOPED_TRACE(crash_at);
    std::filesystem::remove_all(ctx_.root);
    std::filesystem::copy(template_root, ctx_.root, std::filesystem::copy_options::recursive);
    pid_t child = ::fork();
    if (child == 0) {
      // A client of its own: the parent's pooled connection stays the parent's.
      ctx_.api = new_api_client(ctx_.api.base_url, ctx_.api.token);
      auto r = install(2);
      ::_exit(r ? 3 : 4);  // the commit ran past its last step: no crash point left
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) break;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ++total;
    int saved = crash_at;
    crash_at = -1;
    auto finished = install(2);
    crash_at = saved;
    ASSERT_TRUE(finished) << fmt_install_error(finished.error());
    EXPECT_EQ(snapshot(ctx_.root, false), reference);
    EXPECT_EQ(read_file(ctx_.root / ".kel" / "state.json"), reference_state);
    EXPECT_TRUE(executable(ctx_.root / "bin" / "game"));
    EXPECT_FALSE(std::filesystem::exists(journal_path(ctx_.root)));
  }
  set_commit_hook_for_testing(nullptr);
  EXPECT_GT(total, 8);
}

// Pages of a file not yet on the disk, from the kernel's page cache
// (cachestat, Linux 6.5); nullopt where the kernel cannot tell.
std::optional<std::uint64_t> unwritten_pages(const std::filesystem::path& file) {
  struct Range {
    std::uint64_t off, len;
  } range{0, 0};
  struct Stat {
    std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
  } stat{};
  constexpr long kCachestat = 451;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  long r = ::syscall(kCachestat, fd, &range, &stat, 0);
  ::close(fd);
  if (r != 0) return std::nullopt;
  return stat.nr_dirty + stat.nr_writeback;
}

// The staged objects get no flush of their own: one wait before the journal
// covers them. Caught at the first step of the commit, every file of the
// folder (the staged objects, the placed ones, the journal) is on the disk.
// The folder that a run locked is the folder it commits to. Renamed away
// while the update waits in its downloads, with a link to another install of
// the game (whose game runs) put in its place, it is still the renamed
// folder that gets the new release; the other install keeps every byte.
TEST_F(InstallE2E, AFolderSwappedForALinkBeforeTheCommitStaysTheFolderCommitted) {
  ASSERT_TRUE(install(1));
  InstallContext other = ctx_;
  other.root = folder_.path() / "other";
  ASSERT_TRUE(install_release(other, 1, false));
  const auto other_before = snapshot(other.root);
  auto other_playing = lock_install_dir_to_play(other.root);
  ASSERT_TRUE(other_playing);

  ASSERT_TRUE(Server::process().clear_log());
  ASSERT_TRUE(Server::process().add_fault({{"kind", "stall"}, {"match", ""}, {"times", 1}}));
  std::expected<InstallState, InstallError> updated;
  std::thread run([&] { updated = install(2); });
  const bool held = test_support::eventually([&] { return !requests("/content/").empty(); });
  const auto moved = folder_.path() / "moved";
  std::error_code renamed;
  std::filesystem::rename(ctx_.root, moved, renamed);
  if (!renamed) std::filesystem::create_directory_symlink(other.root, ctx_.root, renamed);
  EXPECT_TRUE(Server::process().clear_faults());
  run.join();
  ASSERT_TRUE(held) << "the update never downloaded";
  ASSERT_FALSE(renamed) << renamed.message();

  EXPECT_EQ(snapshot(other.root), other_before) << "the other install is untouched";
  ASSERT_TRUE(updated) << fmt_install_error(updated.error());
  ctx_.root = moved;
  expect_release(release2());
  EXPECT_EQ(load_install_state(moved).value()->version, "2.0");
}

// A volume that fails every call (a dying disk, a shut-down XFS) holds an
// install that cannot be read, not an empty folder: every task says so with
// the system's text, and nothing there changes.
TEST_F(InstallE2E, AVolumeThatFailsIsAnErrorForEveryTaskNotAnEmptyFolder) {
  KEL_MOUNT_FAILING_OR_SKIP(volume);
  ctx_.root = volume.root() / "game";
  ASSERT_TRUE(install(1));
  ASSERT_TRUE(volume.fail());
  const std::string eio = io_error_text(std::make_error_code(std::errc::io_error));
  auto failure_text = [](const auto& result) { return result ? std::string("success") : fmt_install_error(result.error()); };
  const std::pair<const char*, std::string> answers[] = {
      {"verify", failure_text(verify_install(ctx_))},
      {"the state a repair reinstalls", failure_text(installed_state(ctx_))},
      {"an update", failure_text(install(2))},
      {"a repair", failure_text(install(1, true))},
      {"uninstall", failure_text(uninstall_game(ctx_))},
  };
  for (const auto& [task, text] : answers) EXPECT_NE(text.find(eio), std::string::npos) << task << ": " << text;
  ASSERT_TRUE(volume.pass());
  expect_release(release1());
  EXPECT_EQ(load_install_state(ctx_.root).value()->version, "1.0");
}

// The free-space check counts what staging will hold. An update that copies
// a large file it keeps into staging, and whose commit copies it once more,
// is refused before anything is written where the volume cannot hold both,
// instead of running into a full disk half way.
TEST_F(InstallE2E, AnUpdateWhoseCopiesDoNotFitIsRefusedBeforeItWritesAnything) {
  const auto small = folder_.path() / "small";
  std::filesystem::create_directories(small);
  // Room for the install (its download and its object) and not for the update.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=5m") != 0) GTEST_SKIP() << "cannot mount a small tmpfs here";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  ctx_.root = small / "game";
  auto installed = install(20);
  ASSERT_TRUE(installed) << fmt_install_error(installed.error());

  auto updated = install(21);
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().is<InstallError::NoSpace>()) << fmt_install_error(updated.error());
  for (const auto& [path, content] : big_release1()) EXPECT_TRUE(read_file(ctx_.root / path) == content) << path;
  EXPECT_FALSE(std::filesystem::exists(ctx_.root / "data" / "big-copy1.pak"));
  EXPECT_FALSE(std::filesystem::exists(journal_path(ctx_.root)));
  EXPECT_EQ(load_install_state(ctx_.root).value()->version, "big 1.0");
}

TEST_F(InstallE2E, EveryObjectIsOnTheDiskBeforeTheJournal) {
  {
    TempDir probe;
    write_file(probe.path() / "probe", "x");
    if (!unwritten_pages(probe.path() / "probe")) GTEST_SKIP() << "the kernel has no cachestat";
  }
  static std::filesystem::path root;
  static std::vector<std::string> unwritten;
  static std::size_t seen = 0;
  root = ctx_.root;
  set_commit_hook_for_testing([](int step) {
    if (step != 1) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      ++seen;
      auto pages = unwritten_pages(entry.path());
      if (!pages || *pages != 0) unwritten.push_back(entry.path().lexically_relative(root).string());
    }
  });
  // A fresh install (downloads and blobs), then an update (patches, a local
  // copy and deletes).
  for (std::int64_t release : {1, 2}) {
    SCOPED_TRACE(release);
    seen = 0;
    unwritten.clear();
    auto r = install(release);
    ASSERT_TRUE(r) << fmt_install_error(r.error());
    EXPECT_GT(seen, 3u);
    EXPECT_TRUE(unwritten.empty()) << fmt::format("{}", fmt::join(unwritten, ", "));
  }
  set_commit_hook_for_testing(nullptr);
}

}  // namespace
}  // namespace kel::install

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kel::install::testing::CatalogueServer::serve_the_tests(kel::install::catalogue);
  return RUN_ALL_TESTS();
}

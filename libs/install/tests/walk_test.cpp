/*
 * Checks which files a folder walk lists, how file names become text, how many workers each stage
 * gets, and what happens when a worker throws. The walk tests build real folders with links and a
 * FIFO, then compare paths and sizes. The worker tests need no files: one is a table of inputs and
 * expected counts, the other shares counters between threads.
 */
#include "walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "engine_fixture.hpp"
#include "workers.hpp"

namespace kel::install {
namespace {

using testing::TempDir;
using testing::write_file;

// Walks from the root itself and sorts by path, since directory order is not fixed. A failed walk
// is recorded but does not end the test.
std::vector<ListedFile> walk(const std::filesystem::path& root) {
  std::vector<ListedFile> files;
  auto r = walk_install_dir(testing::open_folder(root).get(), {}, files);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

TEST(WalkInstallDir, ListsRegularFilesWithSizesAndSkipsWhatIsNoGameFile) {
  TempDir game;
  TempDir outside;
  const auto& root = game.path();
  write_file(root / "game.bin", "12345");
  write_file(root / "data" / "level.dat", "");
  write_file(root / "data" / ".kel", "deep");     // only the top-level ".kel" is the engine's
  write_file(root / ".kel" / "state.json", "{}");
  write_file(root / "bad." , "x");                 // trailing dot: refused by the path rules
  write_file(outside.path() / "secret", "outside");
  // Neither link may be followed or listed, whether it points to a folder or to a file.
  std::filesystem::create_directory_symlink(outside.path(), root / "linked");
  std::filesystem::create_symlink(outside.path() / "secret", root / "secret-link");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);

  auto files = walk(root);
  std::vector<ListedFile> expected = {{"data/.kel", 4}, {"data/level.dat", 0}, {"game.bin", 5}};
  EXPECT_EQ(files, expected);
}

TEST(WalkInstallDir, ListsASubfolderWithPathsRelativeToTheInstallFolder) {
  TempDir game;
  write_file(game.path() / "a" / "b" / "c.txt", "abc");
  write_file(game.path() / "top.txt", "t");
  std::vector<ListedFile> files;
  ASSERT_TRUE(walk_install_dir(testing::open_folder(game.path()).get(), "a", files));
  // The path keeps the "a/" prefix although the walk started there, and top.txt, outside the
  // subfolder, is absent.
  EXPECT_EQ(files, (std::vector<ListedFile>{{"a/b/c.txt", 3}}));
}

TEST(WalkInstallDir, MissingFolderIsAnError) {
  TempDir game;
  std::vector<ListedFile> files;
  auto r = walk_install_dir(testing::open_folder(game.path()).get(), "none", files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), ENOENT);
}

TEST(NameToText, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(name_to_text("plain"), "plain");
  EXPECT_EQ(name_to_text("caf\xc3\xa9"), "caf\xc3\xa9");
  // The byte ff never occurs in UTF-8 and becomes U+FFFD, written ef bf bd. The literals are split
  // because "b" is a hex digit and would otherwise join the escape.
  EXPECT_EQ(name_to_text("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

struct CountCase {
  std::uint64_t concurrency;
  std::size_t items;
  std::size_t downloads, builds, hashes;
};

TEST(WorkerCounts, FollowTheSettingsWithinBounds) {
  // The rows fit the concurrency raised to at least 1, then capped by the item count and the
  // stage's limit. So 10 with 100 items gives 4 builds, 10 with 3 items gives 3, and no items
  // gives no workers.
  const CountCase cases[] = {
      {0, 100, 1, 1, 1},
      {1, 100, 1, 1, 1},
      {10, 100, 10, 4, 10},
      {10, 3, 3, 3, 3},
      {6, 0, 0, 0, 0},
      {UINT64_MAX, 1000, kMaxStageWorkers, 4, kMaxStageWorkers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.concurrency << " x " << c.items);
    EXPECT_EQ(download_worker_count(c.concurrency, c.items), c.downloads);
    EXPECT_EQ(build_worker_count(c.concurrency, c.items), c.builds);
    EXPECT_EQ(hash_worker_count(c.concurrency, c.items), c.hashes);
  }
}

TEST(RunWorkers, AWorkerThatThrowsBecomesAFaultNotACrash) {
  std::atomic<int> ran{0};
  std::vector<std::error_code> faults;
  std::mutex m;
  run_workers(
      4,
      [&] {
        // `fetch_add` returns the old value, so exactly one of the four calls sees 2 and throws,
        // whichever thread it is.
        if (ran.fetch_add(1) == 2) throw std::bad_alloc();
      },
      [&](std::error_code ec) {
        std::lock_guard lock(m);
        faults.push_back(ec);
      });
  // One worker's exception neither stops the others nor keeps `run_workers` from returning.
  EXPECT_EQ(ran.load(), 4);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0], std::make_error_code(std::errc::not_enough_memory));
}

}  // namespace
}  // namespace kel::install

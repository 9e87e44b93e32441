// The copy stage: needed objects that local files hold, copied into "obj".
#include "stages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.hpp"
#include "kel/platform/beneath.hpp"
#include "kel/testing/fifo.hpp"

namespace kel::install {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using test_support::finishes_despite_fifo;
using test_support::make_fifo;

// Runs the copy stage against a real temporary folder and looks at what lands on disk. Setup
// writes two small files, opens the folder and its staging area, and installs a reporter that
// records progress. Each test hands a list of digest and path pairs to copy(), then compares the
// object names and contents, the recorded progress pairs and the bad hashes gathered in the shared
// apply_.
class CopyStage : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.path() / "game";
    write_file(root_ / "data" / "a.bin", "alpha");
    write_file(root_ / "b.bin", "beta");
    auto opened = platform::open_dir(root_);
    ASSERT_TRUE(opened);
    root_fd_ = UniqueFd(*opened);
    // The 7 names the folder ".kel/staging/7", which objects() and object() spell out, so all
    // three must change together.
    auto staging = open_staging(root_fd_.get(), 7);
    ASSERT_TRUE(staging);
    staging_ = std::move(*staging);
    ctx_.root = root_;
    ctx_.reporter = [this](const Progress& p) {
      // Throws if the stage reports anything but Applying, so a report of another kind fails the
      // test.
      auto applying = std::get<Progress::Applying>(p.stage);
      reports_.emplace_back(applying.done, applying.total);
    };
  }

  std::optional<InstallError> copy(const std::vector<LocalCopy>& copies) {
    // Only the total is set here; whatever else apply_ holds carries over between calls in one
    // test.
    apply_.total = copies.size();
    return copy_stage(ctx_, copies, root_fd_.get(), staging_, apply_);
  }
  // The names in "obj", sorted.
  std::vector<std::string> objects() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / ".kel" / "staging" / "7" / "obj")) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string object(const std::string& content) const {
    return read_file(root_ / ".kel" / "staging" / "7" / "obj" / Sha256::of(content).hex());
  }

  // Declared first so that it is destroyed last, after the members that refer to folders inside
  // it.
  TempDir folder_;
  fs::path root_;
  UniqueFd root_fd_;
  StagingFolders staging_;
  InstallContext ctx_;
  ApplyProgress apply_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports_;
};

TEST_F(CopyStage, CopiesEachFileUnderItsDigestAndCountsEachAsApplied) {
  auto failure = copy({{Sha256::of("alpha"), "data/a.bin"}, {Sha256::of("beta"), "b.bin"}});
  ASSERT_FALSE(failure) << fmt_install_error(*failure);
  std::vector<std::string> expected{Sha256::of("alpha").hex(), Sha256::of("beta").hex()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(objects(), expected);  // no ".part" left
  EXPECT_EQ(object("alpha"), "alpha");
  EXPECT_EQ(object("beta"), "beta");
  EXPECT_EQ(read_file(root_ / "data" / "a.bin"), "alpha");  // the local file stays
  EXPECT_EQ(reports_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}, {2, 2}}));
  EXPECT_TRUE(apply_.bad_hashes.empty());
}

TEST_F(CopyStage, AFileWithOtherBytesIsABadHashAndTheStageGoesOn) {
  const Sha256 believed = Sha256::of("what the state said");
  auto failure = copy({{believed, "data/a.bin"}, {Sha256::of("beta"), "b.bin"}});
  ASSERT_FALSE(failure) << fmt_install_error(*failure);
  // The digest listed is the one asked for, not that of the bytes found.
  EXPECT_EQ(apply_.bad_hashes, std::vector<Sha256>{believed});
  EXPECT_EQ(objects(), std::vector<std::string>{Sha256::of("beta").hex()});
  // The rejected file is not counted but stays in the total, so progress ends at 1 of 2.
  EXPECT_EQ(reports_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}}));
}

// Swapped since the folder was looked at: no source, and no hang.
TEST_F(CopyStage, AFileSwappedForAFifoIsABadHashAndTheStageGoesOn) {
  ASSERT_TRUE(make_fifo(root_ / "fifo.bin"));
  std::optional<InstallError> failure;
  // Opening a FIFO for reading can block until a writer comes, so the helper tells whether the
  // copy finished.
  ASSERT_TRUE(finishes_despite_fifo(root_ / "fifo.bin", [&] {
    failure = copy({{Sha256::of("alpha"), "fifo.bin"}, {Sha256::of("beta"), "b.bin"}});
  }));
  ASSERT_FALSE(failure) << fmt_install_error(*failure);
  EXPECT_EQ(apply_.bad_hashes, std::vector<Sha256>{Sha256::of("alpha")});
  EXPECT_EQ(objects(), std::vector<std::string>{Sha256::of("beta").hex()});
}

// Covers a missing file, a link as the last part of the path and a link as its parent folder. Both
// links lead to a file that really holds "alpha", so following one would give a matching digest
// and a successful copy; only a refusal yields the Io error.
TEST_F(CopyStage, AFileThatCannotBeReadEndsTheStageAndNoLinkIsFollowed) {
  TempDir outside;
  write_file(outside.path() / "alpha.bin", "alpha");
  fs::create_symlink(outside.path() / "alpha.bin", root_ / "link.bin");
  fs::create_directory_symlink(outside.path(), root_ / "linked");
  for (const char* path : {"gone.bin", "link.bin", "linked/alpha.bin"}) {
    SCOPED_TRACE(path);
    reports_.clear();
    auto failure = copy({{Sha256::of("alpha"), path}, {Sha256::of("beta"), "b.bin"}});
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->is<InstallError::Io>()) << fmt_install_error(*failure);
    // "b.bin" is good and second in the list, so its absence shows that the stage stopped at the
    // first entry.
    EXPECT_TRUE(objects().empty());  // nothing after the failure either
    EXPECT_TRUE(reports_.empty());
  }
}

}  // namespace
}  // namespace kel::install

/*
 * Builds single objects from downloads in a real staging folder and checks both the result and
 * what is left on disk. A test stores a download with item(), sets local_ to the files the builder
 * may take as patch bases, and calls build(). Three outcomes are told apart: true for an object
 * built, false for a patch that cannot be used, and an error for a failed blob or a refused path
 * or folder. The patches come from the bsdiff and zstd command line tools, which must be
 * installed.
 */
#include "build.hpp"

#include "kel/testing/fifo.hpp"
#include "kel/testing/temp_dir.hpp"
#include "kel/testing/test_data.hpp"
#include "engine_fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace kel::install {
namespace {

using kel::test_support::finishes_despite_fifo;
using kel::test_support::make_fifo;
using kel::test_support::noise;
using kel::test_support::read_file;
using kel::test_support::write_file;

// Gives the exit code of the command, or -1 when it did not exit normally, so that a tool ended by
// a signal does not pass for a success.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Sha256 sha(const std::string& text) { return Sha256::of(text); }

// Each test gets a fresh folder: the game in "game", and beside it the tools' inputs and the files
// that links point to, which the builder must not reach. The 7 in the staging paths has to match
// the release number that build() passes.
class BuildObject : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/kel-build-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "game";
    dl_ = root_ / ".kel" / "staging" / "7" / "dl";
    obj_ = root_ / ".kel" / "staging" / "7" / "obj";
    fs::create_directories(dl_);
    fs::create_directories(obj_);
    old_ = noise(120000, 1);
    new_ = old_;
    // The XOR changes every byte it touches, one in each 1009, and the insertion then shifts all
    // that follows offset 50000. The new file so stays close to the old one while a patch needs
    // both edits and a shift.
    for (std::size_t i = 0; i < new_.size(); i += 1009) new_[i] = static_cast<char>(new_[i] ^ 0x44);
    new_.insert(50000, noise(3000, 2));
    write_file(root_ / "data" / "level.pak", old_);
    write_file(base_ / "new", new_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Stores `stored` as the download of an item that should produce `to`.
  PlanItem item(const std::string& stored, const Sha256& to, Source source) {
    // `to` is independent of `stored`, so a test can promise a hash that the stored bytes do not
    // produce. The download is named by the hash of the bytes really stored, even when these are
    // corrupt.
    PlanItem it;
    it.to = to;
    it.size = new_.size();  // every case here produces at most the new file
    it.stored_sha256 = sha(stored);
    it.stored_size = stored.size();
    it.source = source;
    write_file(dl_ / it.stored_sha256.hex(), stored);
    return it;
  }
  // A patch names its base by hash alone; which file that is must come from local_.
  PatchSource patch_of(PatchFormat format, std::uint32_t window_log = 20) const {
    return PatchSource{sha(old_), format, window_log};
  }
  // The format must contain OLD, NEW and OUT, since replace throws on a word that find did not
  // locate. The base is read from disk as it stands, so the patch has to be made before a test
  // changes level.pak.
  std::string tool_patch(const std::string& command_format) {
    std::string out = (base_ / "patch").string();
    std::string cmd = command_format;
    cmd.replace(cmd.find("OLD"), 3, (root_ / "data" / "level.pak").string());
    cmd.replace(cmd.find("NEW"), 3, (base_ / "new").string());
    cmd.replace(cmd.find("OUT"), 3, out);
    EXPECT_EQ(run(cmd), 0) << cmd;
    return read_file(out);
  }
  std::expected<bool, InstallError> build(const PlanItem& it) { return testing::build_in_staging(root_, 7, local_, it); }

  struct SourceCase {
    const char* name;
    std::string stored;
    Source source;
  };
  // new_ stored in each of the four forms: as it is, zstd-compressed, and as
  // real bsdiff and zstd --patch-from patches from old_ (the local level.pak).
  std::vector<SourceCase> every_kind_of_source() {
    // The patches below start from old_, so the map has to list its hash under the path where the
    // file lies.
    local_["data/level.pak"] = sha(old_);
    write_file(base_ / "plain", new_);
    EXPECT_EQ(run("zstd -q -f " + (base_ / "plain").string() + " -o " + (base_ / "plain.zst").string()), 0);
    return {
        {"blob none", new_, BlobSource{Compression::none}},
        {"blob zstd", read_file(base_ / "plain.zst"), BlobSource{Compression::zstd}},
        {"bsdiff", tool_patch("bsdiff OLD NEW OUT"), patch_of(PatchFormat::bsdiff)},
        {"zstd-prefix", tool_patch("zstd -q -f -19 --patch-from=OLD NEW -o OUT"), patch_of(PatchFormat::zstd_prefix)},
    };
  }
  // The ".part" file holds output that is not finished; none may remain once a build has returned,
  // whether it worked or not.
  bool leftover_part(const Sha256& to) const { return fs::exists(obj_ / (to.hex() + ".part")); }

  fs::path base_, root_, dl_, obj_;
  std::string old_, new_;
  FileDigests local_{{"readme.txt", sha("x")}, {"data/level.pak", Sha256::of(std::string_view{})}};
};

TEST_F(BuildObject, BuildsFromEveryKindOfSource) {
  const auto cases = every_kind_of_source();
  for (const auto& c : cases) {
    // All four sources produce the same object, so the one from the previous round goes first;
    // otherwise a build that wrote nothing could still pass the content check.
    fs::remove(obj_ / sha(new_).hex());
    PlanItem it = item(c.stored, sha(new_), c.source);
    auto built = build(it);
    ASSERT_TRUE(built.has_value()) << c.name << ": " << fmt_install_error(built.error());
    EXPECT_TRUE(*built) << c.name;
    EXPECT_EQ(read_file(obj_ / sha(new_).hex()), new_) << c.name;
    EXPECT_FALSE(leftover_part(sha(new_))) << c.name;
    EXPECT_FALSE(fs::exists(dl_ / it.stored_sha256.hex())) << c.name << ": the download has served";
  }
}

TEST_F(BuildObject, EmptyObjectsAndEmptyBases) {
  const std::string empty;
  // item() sets the size to that of the new file even here: it is an upper bound, and an empty
  // output stays below it.
  auto blob = build(item(empty, sha(empty), BlobSource{Compression::none}));
  ASSERT_TRUE(blob.has_value() && *blob);
  EXPECT_EQ(fs::file_size(obj_ / sha(empty).hex()), 0u);
  // A zero-byte base file is a valid base.
  write_file(root_ / "data" / "level.pak", "");
  local_["data/level.pak"] = sha(empty);
  write_file(base_ / "from-empty", "");
  // The tool gets an empty file of its own as the base, with the same content as the level.pak
  // that the builder will use.
  ASSERT_EQ(run("zstd -q -f --patch-from=" + (base_ / "from-empty").string() + " " + (base_ / "new").string() + " -o " +
                (base_ / "p").string()),
            0);
  auto patched = build(item(read_file(base_ / "p"), sha(new_), PatchSource{sha(empty), PatchFormat::zstd_prefix, 0}));
  ASSERT_TRUE(patched.has_value()) << fmt_install_error(patched.error());
  EXPECT_TRUE(*patched);
  EXPECT_EQ(read_file(obj_ / sha(new_).hex()), new_);
}

TEST_F(BuildObject, AnUnusablePatchIsNotBuilt) {
  std::string bsdiff = tool_patch("bsdiff OLD NEW OUT");
  std::string corrupt = bsdiff;
  // One flipped bit keeps the length, and item() hashes the bytes after the change, so the
  // download matches its name and the damage lies in the patch alone.
  corrupt[40] = static_cast<char>(corrupt[40] ^ 0x01);
  fs::path outside = base_ / "outside.pak";
  // The file behind the link holds exactly the right base bytes, so a builder that followed the
  // link would succeed and the case would fail.
  write_file(outside, old_);
  struct Case {
    const char* name;
    FileDigests local;
    std::string stored;
    Sha256 to;
    std::function<void()> prepare;
  };
  // The rows share one folder and run in order. The second leaves level.pak altered, and the third
  // restores it, which the fourth relies on; a new row has to consider what those before it left
  // on disk.
  const Case cases[] = {
      {"base not in the map", {{"readme.txt", sha("x")}}, bsdiff, sha(new_), [] {}},
      {"base changed on disk", {{"data/level.pak", sha(old_)}}, bsdiff, sha(new_),
       [&] { write_file(root_ / "data" / "level.pak", old_ + "!"); }},
      {"corrupt patch", {{"data/level.pak", sha(old_)}}, corrupt, sha(new_),
       [&] { write_file(root_ / "data" / "level.pak", old_); }},
      {"other bytes than promised", {{"data/level.pak", sha(old_)}}, bsdiff, sha("something else"), [] {}},
      {"base is a link", {{"data/link.pak", sha(old_)}}, bsdiff, sha(new_),
       [&] { fs::create_symlink(outside, root_ / "data" / "link.pak"); }},
      {"base behind a linked folder", {{"linked/level.pak", sha(old_)}}, bsdiff, sha(new_),
       [&] { fs::create_directory_symlink(base_, root_ / "linked"); write_file(base_ / "level.pak", old_); }},
      {"base is a folder", {{"data", sha(old_)}}, bsdiff, sha(new_), [] {}},
  };
  for (const auto& c : cases) {
    c.prepare();
    local_ = c.local;
    PlanItem it = item(c.stored, c.to, patch_of(PatchFormat::bsdiff));
    auto built = build(it);
    // An unusable patch is a value of false, not an error, and its download is kept. A blob with
    // the wrong hash, by contrast, is an error.
    ASSERT_TRUE(built.has_value()) << c.name << ": " << fmt_install_error(built.error());
    EXPECT_FALSE(*built) << c.name;
    EXPECT_FALSE(leftover_part(c.to)) << c.name;
    EXPECT_FALSE(fs::exists(obj_ / c.to.hex())) << c.name;
    EXPECT_TRUE(fs::exists(dl_ / it.stored_sha256.hex())) << c.name << ": the download stays";
  }
}

TEST_F(BuildObject, ABaseSwappedForAFifoIsNotUsed) {
  ASSERT_TRUE(make_fifo(root_ / "data" / "fifo.pak"));
  local_ = {{"data/fifo.pak", sha(old_)}};
  PlanItem it = item(tool_patch("bsdiff OLD NEW OUT"), sha(new_), patch_of(PatchFormat::bsdiff));
  // A default std::expected holds the value false, which is also the result wanted, so the checks
  // below mean something only after the build has run to its end. Opening a FIFO for reading can
  // block until a writer comes, hence the helper around the call.
  std::expected<bool, InstallError> built;
  ASSERT_TRUE(finishes_despite_fifo(root_ / "data" / "fifo.pak", [&] { built = build(it); }));
  ASSERT_TRUE(built.has_value()) << fmt_install_error(built.error());
  EXPECT_FALSE(*built);
  EXPECT_FALSE(leftover_part(it.to));
}

TEST_F(BuildObject, BlobFailuresAreErrorsWithTheirText) {
  auto wrong = build(item(new_, sha("not it"), BlobSource{Compression::none}));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(fmt_install_error(wrong.error()), sha("not it").hex() + " decoded to the wrong hash");
  EXPECT_FALSE(leftover_part(sha("not it")));
  EXPECT_TRUE(wrong.error().is<InstallError::Io>());

  auto corrupt = build(item("not zstd at all", sha(new_), BlobSource{Compression::zstd}));
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_TRUE(corrupt.error().is<InstallError::Io>());

  PlanItem missing = item(new_, sha(new_), BlobSource{Compression::none});
  // item() has just written the download; removing it makes the open fail with ENOENT, whose text
  // is expected below.
  fs::remove(dl_ / missing.stored_sha256.hex());
  auto gone = build(missing);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(fmt_install_error(gone.error()), "No such file or directory (os error 2)");

  // The hash matches the base that the patch asks for, so the path is really considered. A path
  // that breaks the rules is an error, unlike a base that is merely missing or changed.
  local_ = {{"../escape.pak", sha(old_)}};
  auto refused = build(item(tool_patch("bsdiff OLD NEW OUT"), sha(new_), patch_of(PatchFormat::bsdiff)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(fmt_install_error(refused.error()),
            "../escape.pak: must be relative, '/'-separated, with no empty, '.' or '..' segments");
}

TEST_F(BuildObject, ALeftoverPartIsReplacedAndAShorterOutputIsAccepted) {
  // Longer than the new file, so a build that wrote over it without truncating would leave a tail
  // of z and fail the comparison.
  write_file(obj_ / (sha(new_).hex() + ".part"), std::string(500000, 'z'));
  fs::path outside = base_ / "victim";
  write_file(outside, "keep me");
  PlanItem it = item(new_, sha(new_), BlobSource{Compression::none});
  it.size = new_.size() + 1000;  // wrong on purpose: below the bound, only the digest counts
  auto built = build(it);
  ASSERT_TRUE(built.has_value() && *built);
  EXPECT_EQ(read_file(obj_ / sha(new_).hex()), new_);
  // A ".part" that is a link is replaced, never written through.
  fs::remove(obj_ / sha(new_).hex());
  fs::create_symlink(outside, obj_ / (sha(new_).hex() + ".part"));
  // The first build used up its download, so item() stores it anew.
  ASSERT_TRUE(build(item(new_, sha(new_), BlobSource{Compression::none})).value());
  EXPECT_EQ(read_file(outside), "keep me");
}

TEST_F(BuildObject, OutputPastThePlansSizeIsRefused) {
  const auto cases = every_kind_of_source();
  for (const auto& c : cases) {
    PlanItem it = item(c.stored, sha(new_), c.source);
    // One byte too few: every source decodes correctly but passes the bound at its last byte. For
    // a blob that is an error, for a patch it is false, and in both cases no object appears and
    // the download stays.
    it.size = new_.size() - 1;
    auto built = build(it);
    if (std::holds_alternative<BlobSource>(c.source)) {
      ASSERT_FALSE(built.has_value()) << c.name;
      EXPECT_EQ(fmt_install_error(built.error()), "decoded output is larger than the object's size") << c.name;
    } else {
      ASSERT_TRUE(built.has_value()) << c.name << ": " << fmt_install_error(built.error());
      EXPECT_FALSE(*built) << c.name << ": a patch that overflows is not used";
    }
    EXPECT_FALSE(fs::exists(obj_ / sha(new_).hex())) << c.name;
    EXPECT_TRUE(fs::exists(dl_ / it.stored_sha256.hex())) << c.name << ": the download stays";
  }
}

TEST_F(BuildObject, StagingFoldersMustNotBeLinks) {
  fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(obj_);
  // The link leads to an existing, writable folder, so following it would work; that the folder is
  // still empty afterwards shows that nothing was written through the link.
  fs::create_directory_symlink(elsewhere, obj_);
  auto built = build(item(new_, sha(new_), BlobSource{Compression::none}));
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace kel::install

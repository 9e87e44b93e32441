/*
 * Tests SHA-256 parsing and hashing, the writer that hashes what it writes, and file mapping. File
 * digests are compared with digests of the same bytes in memory or with the two constants below.
 * Writer tests that read their file back first write, finish and flush the inner writer that
 * finish returns, because buffered bytes could otherwise be missing.
 */
#include "kel/base/sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <filesystem>
#include <fstream>
#include <string>

#include "kel/base/file_writer.hpp"
#include "kel/base/mapped_file.hpp"
#include "kel/base/read_buffer.hpp"
#include "kel/testing/temp_dir.hpp"

namespace kel {
namespace {

// Fixed answers for zero bytes and for the three bytes abc, so a hasher that is wrong in the same
// way everywhere still fails.
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

struct ParseCase {
  std::string input;
  bool ok;
  std::string expected;  // hex on success, error text otherwise
};

class ParseSha256 : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSha256, ParsesOrNamesTheRejectedText) {
  const auto& c = GetParam();
  auto r = parse_sha256(c.input);
  ASSERT_EQ(r.has_value(), c.ok) << c.input;
  if (c.ok) {
    EXPECT_EQ(r->hex(), c.expected);
  } else {
    EXPECT_EQ(fmt_sha256_error(r.error()), c.expected);
  }
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char first.
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Hex digits may be in either case, but the prefix counts only in lower case and is removed once.
// The error names what is left: "sha256:abc" reports "abc", while "SHA256:" is reported whole.
// Lengths 63 and 65 fail, as do 64 characters with a space or "g" among them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSha256,
    ::testing::Values(
        ParseCase{kAbc, true, kAbc}, ParseCase{std::string("sha256:") + kAbc, true, kAbc},
        ParseCase{upper(kAbc), true, kAbc}, ParseCase{"sha256:" + upper(kAbc), true, kAbc},
        ParseCase{"SHA256:" + std::string(kAbc), false, "not a sha256 hex digest: SHA256:" + std::string(kAbc)},
        ParseCase{"sha256:", false, "not a sha256 hex digest: "},
        ParseCase{"sha256:sha256:" + std::string(kAbc), false,
                  "not a sha256 hex digest: sha256:" + std::string(kAbc)},
        ParseCase{std::string(kAbc).substr(1), false, "not a sha256 hex digest: " + std::string(kAbc).substr(1)},
        ParseCase{std::string(kAbc) + "0", false, "not a sha256 hex digest: " + std::string(kAbc) + "0"},
        ParseCase{" " + std::string(kAbc).substr(1), false, "not a sha256 hex digest:  " + std::string(kAbc).substr(1)},
        ParseCase{std::string(kAbc).substr(0, 63) + " ", false,
                  "not a sha256 hex digest: " + std::string(kAbc).substr(0, 63) + " "},
        ParseCase{"g" + std::string(kAbc).substr(1), false, "not a sha256 hex digest: g" + std::string(kAbc).substr(1)},
        ParseCase{"sha256:abc", false, "not a sha256 hex digest: abc"}));

using test_support::TempDir;
using test_support::write_file;

TEST(Sha256File, HashesAroundTheBufferBoundary) {
  TempDir dir;
  // Sizes are empty, short, exactly 1 MiB, one byte more, and three whole MiB, so files end both
  // on and just past a 1 MiB edge.
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                           std::size_t{3} << 20}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + 7);
    auto p = dir.path() / "f";
    write_file(p, data);
    auto r = sha256_file(p);
    ASSERT_TRUE(r) << size;
    EXPECT_EQ(r->length, size);
    EXPECT_EQ(r->sha256, Sha256::of(data)) << size;
  }
  write_file(dir.path() / "abc", "abc");
  EXPECT_EQ(sha256_file(dir.path() / "abc")->sha256.hex(), kAbc);
  write_file(dir.path() / "e", "");
  EXPECT_EQ(sha256_file(dir.path() / "e")->sha256.hex(), kEmpty);
}

// A hash worker reads every file through one buffer of its own: nothing of
// one file may carry into the next, whatever their sizes.
TEST(Sha256File, OneBufferServesFileAfterFile) {
  TempDir dir;
  ReadBuffer buffer(kFileBuffer);
  // The largest file comes first, so the buffer holds old bytes when the empty and the 3-byte file
  // go through it.
  for (std::size_t size : {(std::size_t{1} << 20) + 5, std::size_t{0}, std::size_t{3}, std::size_t{1} << 20}) {
    std::string data(size, '\0');
    // Adding the size shifts the pattern: the first file starts at 5 and the 3-byte one at 3, so
    // leftover bytes would change the digest.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 13 + size);
    auto p = dir.path() / "f";
    write_file(p, data);
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto r = sha256_fd(fd.get(), buffer);
    ASSERT_TRUE(r) << size;
    EXPECT_EQ(r->length, size);
    EXPECT_EQ(r->sha256, Sha256::of(data)) << size;
  }
}

TEST(Sha256File, MissingFileGivesTheFileSystemError) {
  TempDir dir;
  auto r = sha256_file(dir.path() / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

TEST(HashingWriter, DigestMatchesTheFileAfterFlush) {
  TempDir dir;
  // Sizes 1 and 7 are far below one 100000-byte write; 1 MiB holds ten such writes and part of the
  // next.
  for (std::size_t buffer : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    auto p = dir.path() / "out";
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    HashingWriter w(BufferedWriter(std::move(fd), buffer));
    std::string chunk(100000, 'x');
    for (int i = 0; i < 25; ++i) {
      // Changes add up, so chunk 0 differs from chunk 1 in one byte and no two chunks are equal; a
      // chunk lost or swapped on its way to the file changes the file's digest.
      chunk[static_cast<std::size_t>(i)] = static_cast<char>(i);
      ASSERT_TRUE(w.write_all(chunk.data(), chunk.size()));
    }
    auto done = std::move(w).finish();
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->inner.flush());
    EXPECT_EQ(done->count, 2500000u);
    auto file = sha256_file(p);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->sha256, done->sha256);
    EXPECT_EQ(file->length, done->count);
  }
}

// Outputs past the inline size are hashed and written on a second thread:
// the file and the digest must still hold every byte in order, whatever the
// sizes of the writes and wherever the hand-over falls.
TEST(HashingWriter, ALargeOutputHashedBesideTheWriterKeepsEveryByteInOrder) {
  TempDir dir;
  struct Case {
    std::uint64_t inline_output;
    std::size_t write_size;
    std::size_t writes;
  };
  // With a limit of 1000 and writes of 4096 the first write already crosses the limit; 1 MiB + 3
  // gives writes of an odd size; 80 writes of 128 KiB make 10 MiB in all.
  for (const Case c : {Case{0, 1, 3000}, Case{1000, 4096, 1000}, Case{5, (1 << 20) + 3, 7},
                       Case{HashingWriter::kInlineOutput, 128 << 10, 80}, Case{0, 3 << 20, 3}}) {
    auto p = dir.path() / "out";
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    HashingWriter w(BufferedWriter(std::move(fd)), c.inline_output);
    std::vector<std::byte> chunk(c.write_size);
    // A second hasher is fed the same chunks on this thread: the file and the writer could agree
    // on wrong bytes, but not with this one too.
    Sha256Hasher expected;
    for (std::size_t i = 0; i < c.writes; ++i) {
      // Restamps every 997th byte, cut to 8 bits: for i = 2, k = 997 stores 999 mod 256 = 231.
      // Changing the chunk right after write_all also shows whether the writer still reads the
      // caller's memory.
      for (std::size_t k = 0; k < chunk.size(); k += 997) chunk[k] = static_cast<std::byte>(i + k);
      expected.update(chunk.data(), chunk.size());
      ASSERT_TRUE(w.write_all(chunk));
    }
    HashingWriter moved = std::move(w);  // the pipeline survives a move of its writer
    auto done = std::move(moved).finish();
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->inner.flush());
    const std::uint64_t total = std::uint64_t{c.write_size} * c.writes;
    EXPECT_EQ(done->count, total);
    auto file = sha256_file(p);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->length, total) << c.write_size;
    EXPECT_EQ(file->sha256, done->sha256) << c.write_size;
    EXPECT_EQ(expected.finish(), done->sha256) << c.write_size;
  }
}

// A write that fails on the second thread is never reported as success: a
// later write or the finish returns it, with both threads' buffers in play.
TEST(HashingWriter, AWriteErrorBesideTheWriterIsReturned) {
  for (std::uint64_t inline_output : {HashingWriter::kInlineOutput, std::uint64_t{0}}) {
    // /dev/full opens normally and fails writes with ENOSPC, so the error appears only when
    // buffered bytes reach the descriptor.
    UniqueFd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    HashingWriter w(BufferedWriter(std::move(fd)), inline_output);
    std::vector<std::byte> chunk(256 << 10);
    std::optional<std::error_code> failed;
    for (int i = 0; i < 64 && !failed; ++i) {
      if (auto r = w.write_all(chunk); !r) failed = r.error();
    }
    // Writes may all be accepted before the error is known; then finish or the last flush has to
    // return it.
    if (!failed) {
      auto done = std::move(w).finish();
      if (!done) failed = done.error();
      else if (auto f = done->inner.flush(); !f) failed = f.error();
    }
    ASSERT_TRUE(failed) << inline_output;
    EXPECT_EQ(*failed, std::errc::no_space_on_device);
  }
}

TEST(HashingWriter, TheLimitHoldsBesideTheWriterAndAnAbandonedOutputEnds) {
  TempDir dir;
  auto p = dir.path() / "out";
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  HashingWriter w(BufferedWriter(std::move(fd)), 0);
  const auto too_large = std::make_error_code(std::errc::file_too_large);
  w.limit_to(5 << 20, too_large);
  std::vector<std::byte> chunk(1 << 20);
  // Five writes of 1 MiB land exactly on the limit and are accepted; one byte more is refused.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.write_all(chunk));
  auto refused = w.write_all(chunk.data(), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), too_large);
  EXPECT_EQ(w.count(), 5u << 20);
  // Dropped without finish (a decode error upstream): the destructor must
  // end the second thread instead of waiting for more bytes.
}

TEST(HashingWriter, NothingWrittenIsTheEmptyDigest) {
  TempDir dir;
  auto p = dir.path() / "out";
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  auto done = HashingWriter(BufferedWriter(std::move(fd))).finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->sha256.hex(), kEmpty);
  EXPECT_EQ(done->count, 0u);
}

TEST(MapFile, MapsWholeFileAndEmptyFile) {
  TempDir dir;
  write_file(dir.path() / "a", "hello");
  auto m = map_file(dir.path() / "a");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->bytes().data()), m->size()), "hello");
  // mmap refuses a zero length, which makes the empty file a case of its own.
  write_file(dir.path() / "e", "");
  auto e = map_file(dir.path() / "e");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 0u);
  EXPECT_FALSE(map_file(dir.path() / "missing"));
}

}  // namespace
}  // namespace kel

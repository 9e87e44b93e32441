#include "kel/base/sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kel/base/file_writer.hpp"
#include "kel/base/mapped_file.hpp"
#include "kel/testing/temp_dir.hpp"

namespace kel {
namespace {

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
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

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

TEST(Sha256File, MissingFileGivesTheFileSystemError) {
  TempDir dir;
  auto r = sha256_file(dir.path() / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

TEST(HashingWriter, DigestMatchesTheFileAfterFlush) {
  TempDir dir;
  for (std::size_t buffer : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    auto p = dir.path() / "out";
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    HashingWriter w(BufferedWriter(std::move(fd), buffer));
    std::string chunk(100000, 'x');
    for (int i = 0; i < 25; ++i) {
      chunk[static_cast<std::size_t>(i)] = static_cast<char>(i);
      ASSERT_TRUE(w.write_all(chunk.data(), chunk.size()));
    }
    auto done = std::move(w).finish();
    ASSERT_TRUE(done.inner.flush());
    EXPECT_EQ(done.count, 2500000u);
    auto file = sha256_file(p);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->sha256, done.sha256);
    EXPECT_EQ(file->length, done.count);
  }
}

TEST(HashingWriter, NothingWrittenIsTheEmptyDigest) {
  TempDir dir;
  auto p = dir.path() / "out";
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  auto done = HashingWriter(BufferedWriter(std::move(fd))).finish();
  EXPECT_EQ(done.sha256.hex(), kEmpty);
  EXPECT_EQ(done.count, 0u);
}

TEST(MapFile, MapsWholeFileAndEmptyFile) {
  TempDir dir;
  write_file(dir.path() / "a", "hello");
  auto m = map_file(dir.path() / "a");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->bytes().data()), m->size()), "hello");
  write_file(dir.path() / "e", "");
  auto e = map_file(dir.path() / "e");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 0u);
  EXPECT_FALSE(map_file(dir.path() / "missing"));
}

}  // namespace
}  // namespace kel

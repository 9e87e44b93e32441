/*
 * Runs two readers of regular files, one taking a full path and one taking a name beneath an open
 * folder, against the same entries on disk. A shared helper makes both calls and returns both
 * results, so a test can check that they agree or pin down where they differ, as they do for
 * symbolic links. The cases cover whole and empty files, entries of other types, a missing name
 * and the size bound.
 */
#include "kel/platform/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "kel/platform/beneath.hpp"
#include "kel/platform/fd_io.hpp"
#include "kel/testing/fifo.hpp"
#include "kel/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kel::platform;
using kel::test_support::finishes_despite_fifo;
using kel::test_support::make_fifo;
using kel::test_support::TempDir;
using kel::test_support::write_file;

namespace {

// 1 MiB, 1048576 bytes. The bound is inclusive: a file of exactly this size is read, one byte more
// is refused.
constexpr std::size_t kLimit = 1 << 20;

struct Reads {
  std::expected<std::string, std::error_code> by_path;
  std::expected<std::string, std::error_code> beneath;
};

// The folder must exist, since the result of open_dir is dereferenced unchecked. `root` stays open
// until both results are built, because the return value is made before locals are destroyed.
Reads read_both(const TempDir& dir, const std::string& name, std::size_t limit = kLimit) {
  UniqueFd root(*open_dir(dir.path()));
  return {read_regular_file(dir / name, limit), read_regular_beneath(root.get(), name, limit)};
}

TEST(RegularFile, ReadsARegularFileWhole) {
  TempDir dir;
  write_file(dir / "settings.json", "{\"a\": 1}");
  auto reads = read_both(dir, "settings.json");
  EXPECT_EQ(reads.by_path.value_or("failed"), "{\"a\": 1}");
  EXPECT_EQ(reads.beneath.value_or("failed"), "{\"a\": 1}");
  // An empty file is a success with an empty string; the fallback "failed" keeps it apart from an
  // error.
  write_file(dir / "empty", "");
  EXPECT_EQ(read_both(dir, "empty").beneath.value_or("failed"), "");
}

TEST(RegularFile, AFifoIsRefusedAtOnceWithoutAWriter) {
  TempDir dir;
  ASSERT_TRUE(make_fifo(dir / "fifo"));
  Reads reads;
  // A plain read-only open of a FIFO waits for a writer, so the reads run under a helper that
  // notices when they hang. A default Reads holds two empty strings, not errors, so the test must
  // stop here on failure before error() is called.
  ASSERT_TRUE(finishes_despite_fifo(dir / "fifo", [&] { reads = read_both(dir, "fifo"); }));
  EXPECT_EQ(reads.by_path.error(), make_error_code(IoErrc::not_regular_file));
  EXPECT_EQ(reads.beneath.error(), make_error_code(IoErrc::not_regular_file));
  EXPECT_EQ(reads.beneath.error().message(), "not a regular file");
}

TEST(RegularFile, DevicesFoldersAndSocketsAreNoRegularFiles) {
  TempDir dir;
  // This device never reaches an end of file, so only a check of the type can refuse it as
  // something other than too large.
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "folder");
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (dir / "sock").string();
  // Strictly less, because the copy below also takes the terminating null.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Through the link by path, as a settings file that is a link is read.
  EXPECT_EQ(read_regular_file(dir / "zero", kLimit).error(), make_error_code(IoErrc::not_regular_file));
  EXPECT_EQ(read_both(dir, "folder").by_path.error(), make_error_code(IoErrc::not_regular_file));
  EXPECT_EQ(read_both(dir, "folder").beneath.error(), make_error_code(IoErrc::not_regular_file));
  // Beneath a folder a link is never followed.
  EXPECT_EQ(read_both(dir, "zero").beneath.error().value(), ELOOP);
  // A socket cannot even be opened.
  EXPECT_TRUE(!read_both(dir, "sock").by_path && !read_both(dir, "sock").beneath);
  ::close(sock);
  EXPECT_EQ(read_both(dir, "missing").beneath.error().value(), ENOENT);
}

TEST(RegularFile, ReadsUpToTheBoundAndNoFurther) {
  TempDir dir;
  write_file(dir / "at-bound", std::string(kLimit, 'x'));
  write_file(dir / "past-bound", std::string(kLimit + 1, 'x'));
  EXPECT_EQ(read_both(dir, "at-bound").beneath.value_or("").size(), kLimit);
  EXPECT_EQ(read_both(dir, "past-bound").by_path.error(), make_error_code(IoErrc::too_large));
  EXPECT_EQ(read_both(dir, "past-bound").beneath.error(), make_error_code(IoErrc::too_large));

  // A sparse file of a GiB is refused by its size, before anything is read.
  {
    // The block closes the descriptor before the file is read. The length set is 1024 times
    // kLimit.
    UniqueFd fd(::open((dir / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 30), 0);
  }
  EXPECT_EQ(read_both(dir, "sparse").beneath.error(), make_error_code(IoErrc::too_large));
}

}  // namespace

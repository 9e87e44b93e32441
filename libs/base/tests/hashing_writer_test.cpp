#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "kel/base/file_writer.hpp"
#include "kel/base/sha256.hpp"
#include "kel/testing/temp_dir.hpp"

namespace kel {
namespace {

using test_support::TempDir;

constexpr std::size_t kChunk = HashingWriter::kHandOverChunk;
constexpr std::size_t kRing = HashingWriter::kChunksInFlight * HashingWriter::kHandOverChunk;

// Bytes that differ from position to position, so that a byte out of order,
// lost or written twice changes the digest.
std::vector<std::byte> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::byte> out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::byte>(x >> 24);
  }
  return out;
}

UniqueFd create(const std::filesystem::path& p) {
  return UniqueFd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

std::vector<std::byte> file_bytes(const std::filesystem::path& p) {
  std::string text = test_support::read_file(p);
  std::vector<std::byte> out(text.size());
  std::transform(text.begin(), text.end(), out.begin(), [](char c) { return static_cast<std::byte>(c); });
  return out;
}

// Produces `data` the way a decoder does: straight into the writer's room,
// committing `step` bytes at a time (less when the room is smaller).
std::expected<void, std::error_code> produce(HashingWriter& w, std::span<const std::byte> data, std::size_t step) {
  while (!data.empty()) {
    auto room = w.spare();
    if (!room) return std::unexpected(room.error());
    EXPECT_FALSE(room->empty());
    const std::size_t n = std::min({step, room->size(), data.size()});
    std::memcpy(room->data(), data.data(), n);
    if (auto r = w.commit(n); !r) return r;
    data = data.subspan(n);
  }
  return {};
}

// Bytes produced in the writer's own room must reach the file and the
// digest exactly once and in order, whatever the commit sizes, the buffer
// of the file writer, and wherever the move to the other threads and the
// chunk boundaries fall; the ring of chunks is used over several times.
TEST(HashingWriterRoom, EveryCommitSizeAndHandOverPointKeepsTheBytesInOrder) {
  TempDir dir;
  struct Case {
    std::uint64_t inline_output;
    std::size_t buffer;  // of the file writer
    std::size_t step;
    std::size_t total;
  };
  const Case cases[] = {
      {0, 1 << 20, 1, 3 * kChunk / 2},                        // byte by byte across a chunk boundary
      {0, 1 << 20, kChunk, 2 * kRing + 1},                     // whole chunks, the ring reused, one byte left
      {0, 1 << 20, kChunk + 1, 2 * kRing},                     // commits overlapping the chunk boundaries
      {0, 7, 4093, kRing + kChunk - 1},                        // a file writer smaller than any chunk
      {1000, 8192, 3000, 3 * kChunk + 5},                      // the move falls inside a commit's room
      {HashingWriter::kInlineOutput, 1 << 20, 128 << 10, HashingWriter::kInlineOutput},  // never moves
      {HashingWriter::kInlineOutput, 1 << 20, 128 << 10, HashingWriter::kInlineOutput + 1},
      {HashingWriter::kInlineOutput, 4093, 65536, HashingWriter::kInlineOutput + kRing + 3},
      {5, 1 << 20, 2 * kChunk + 3, 4},                         // all of it before the move
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "inline " << c.inline_output << " buffer " << c.buffer << " step " << c.step
                                    << " total " << c.total);
    auto p = dir.path() / "out";
    HashingWriter w(BufferedWriter(create(p), c.buffer), c.inline_output);
    const auto data = pattern(c.total, static_cast<std::uint32_t>(c.step));
    ASSERT_TRUE(produce(w, data, c.step));
    EXPECT_EQ(w.count(), c.total);
    auto done = std::move(w).finish();
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->inner.flush());
    EXPECT_EQ(done->count, c.total);
    EXPECT_EQ(done->sha256, Sha256::of(data));
    EXPECT_TRUE(file_bytes(p) == data);
  }
}

// Copied writes and bytes produced in the room may follow each other on
// either side of the move: one stream in the order given.
TEST(HashingWriterRoom, CopiedWritesAndRoomCommitsInterleave) {
  TempDir dir;
  for (std::uint64_t inline_output : {std::uint64_t{0}, std::uint64_t{3 * kChunk / 2}, HashingWriter::kInlineOutput}) {
    SCOPED_TRACE(inline_output);
    auto p = dir.path() / "out";
    HashingWriter w(BufferedWriter(create(p)), inline_output);
    const auto data = pattern(HashingWriter::kInlineOutput + kRing + 12345, 9);
    std::span<const std::byte> left(data);
    for (std::size_t i = 0; !left.empty(); ++i) {
      const std::size_t n = std::min(left.size(), i % 3 == 0 ? kChunk + 17 : 70001);
      if (i % 2 == 0) {
        ASSERT_TRUE(w.write_all(left.first(n)));
      } else {
        ASSERT_TRUE(produce(w, left.first(n), 9000));
      }
      left = left.subspan(n);
    }
    auto done = std::move(w).finish();
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->inner.flush());
    EXPECT_EQ(done->sha256, Sha256::of(data));
    EXPECT_TRUE(file_bytes(p) == data);
  }
}

// A room that is asked for but not used adds nothing; a commit of nothing
// changes nothing; a commit past the room, or after a write moved it, is
// refused and adds nothing either.
TEST(HashingWriterRoom, AnUnusedRoomAddsNothing) {
  TempDir dir;
  for (std::uint64_t inline_output : {std::uint64_t{0}, HashingWriter::kInlineOutput}) {
    auto p = dir.path() / "out";
    HashingWriter w(BufferedWriter(create(p)), inline_output);
    const auto data = pattern(kChunk + 3, 4);
    EXPECT_FALSE(w.commit(1));  // no room asked for yet
    ASSERT_TRUE(w.write_all(data));
    auto room = w.spare();
    ASSERT_TRUE(room);
    ASSERT_TRUE(w.commit(0));
    EXPECT_FALSE(w.commit(room->size() + 1));
    ASSERT_TRUE(w.spare());
    ASSERT_TRUE(w.write_all(std::span<const std::byte>(data).first(0)));
    EXPECT_FALSE(w.commit(1));  // the write moved the room
    auto done = std::move(w).finish();
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->inner.flush());
    EXPECT_EQ(done->count, data.size()) << inline_output;
    EXPECT_EQ(done->sha256, Sha256::of(data)) << inline_output;
    EXPECT_TRUE(file_bytes(p) == data) << inline_output;
  }
}

// The limit refuses a commit that would pass it, before or after the move;
// none of the refused bytes reach the file, and the writer can still finish
// with what it accepted.
TEST(HashingWriterRoom, TheLimitRefusesACommitWhole) {
  TempDir dir;
  const auto too_large = std::make_error_code(std::errc::file_too_large);
  for (std::uint64_t inline_output : {std::uint64_t{0}, HashingWriter::kInlineOutput}) {
    SCOPED_TRACE(inline_output);
    auto p = dir.path() / "out";
    HashingWriter w(BufferedWriter(create(p)), inline_output);
    const std::size_t limit = 2 * kChunk + 10;
    w.limit_to(limit, too_large);
    const auto data = pattern(limit, 5);
    ASSERT_TRUE(produce(w, data, 65536));
    auto room = w.spare();
    ASSERT_TRUE(room);
    std::memset(room->data(), 0xEE, 1);
    auto refused = w.commit(1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), too_large);
    EXPECT_EQ(w.count(), limit);
    auto done = std::move(w).finish();
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->inner.flush());
    EXPECT_TRUE(file_bytes(p) == data);
  }
}

// A write failure of the other threads reaches the caller through the
// room, also while the caller waits for a chunk to come free.
TEST(HashingWriterRoom, AWriteErrorOfTheOtherThreadsIsReturned) {
  for (std::uint64_t inline_output : {HashingWriter::kInlineOutput, std::uint64_t{0}}) {
    HashingWriter w(BufferedWriter(UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC))), inline_output);
    const auto data = pattern(kChunk, 6);
    std::optional<std::error_code> failed;
    for (int i = 0; i < 64 && !failed; ++i) {
      if (auto r = produce(w, data, 100000); !r) failed = r.error();
    }
    if (!failed) {
      auto done = std::move(w).finish();
      if (!done) failed = done.error();
      else if (auto f = done->inner.flush(); !f) failed = f.error();
    }
    ASSERT_TRUE(failed) << inline_output;
    EXPECT_EQ(*failed, std::errc::no_space_on_device) << inline_output;
  }
}

// Threads of this process: the hashing and writing threads are counted
// while they run and vanish once they have ended.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// SIGPIPE ignored for the life of the guard, so that a write into a pipe
// without a reader fails instead of ending the test.
class IgnoredSigpipe {
 public:
  IgnoredSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_);
  }
  ~IgnoredSigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }
  IgnoredSigpipe(const IgnoredSigpipe&) = delete;
  IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;

 private:
  struct sigaction old_ {};
};

// Once a commit has failed with the other threads' error, the room is gone:
// committing into it again fails too, and so does asking for more room.
//
// The order is brought about, not waited for: the writing thread writes the
// first chunk into a pipe that nobody reads, so it cannot fail before the
// second room is held. Then the descriptor it writes to is turned into
// /dev/full and the pipe loses its reader: the blocked write returns what
// the pipe took, the next write fails with ENOSPC, and both threads end.
TEST(HashingWriterRoom, AfterAFailedCommitNothingMoreIsTaken) {
  IgnoredSigpipe sigpipe;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  const int written_to = ends[1];
  const std::size_t threads_before = thread_count();
  HashingWriter w(BufferedWriter(UniqueFd(written_to)), 0);

  auto first = w.spare();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), kChunk);
  ASSERT_TRUE(w.commit(first->size())) << "the first chunk is handed over";

  auto room = w.spare();
  ASSERT_TRUE(room) << "the writing thread cannot have failed yet";
  const std::size_t n = room->size();
  ASSERT_GT(n, 0u);

  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(full.get(), 0);
  ASSERT_EQ(::dup3(full.get(), written_to, O_CLOEXEC), written_to);
  reader = UniqueFd();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (thread_count() > threads_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(thread_count(), threads_before) << "the writing thread did not fail";

  auto r = w.commit(n);
  ASSERT_FALSE(r) << "the error came before a chunk was held";
  EXPECT_EQ(r.error(), std::errc::no_space_on_device);
  const std::uint64_t count = w.count();
  EXPECT_FALSE(w.commit(n));
  EXPECT_EQ(w.count(), count);
  auto more = w.spare();
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), std::errc::no_space_on_device);
}

// A writer dropped mid-way (a decode error upstream) ends its threads
// without writing what was queued; whatever reached the file is the start
// of the output, in order.
TEST(HashingWriterRoom, ADroppedWriterEndsItsThreadsAndLeavesAPrefix) {
  TempDir dir;
  const auto data = pattern(3 * kRing + 77, 7);
  for (std::size_t produced : {std::size_t{0}, kChunk - 1, kChunk, kRing + 1, data.size()}) {
    SCOPED_TRACE(produced);
    auto p = dir.path() / "out";
    {
      HashingWriter w(BufferedWriter(create(p)), 0);
      ASSERT_TRUE(produce(w, std::span<const std::byte>(data).first(produced), 50000));
      ASSERT_TRUE(w.spare());  // a room taken and left unused
    }
    const auto written = file_bytes(p);
    ASSERT_LE(written.size(), produced);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), data.begin()));
  }
}

}  // namespace
}  // namespace kel

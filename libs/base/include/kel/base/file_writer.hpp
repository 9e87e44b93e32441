#pragma once
// A buffered writer over an owned file descriptor, and HashingWriter, which
// hashes exactly the bytes that the buffered writer accepts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>
#include <tuple>
#include <vector>

#include "kel/base/sha256.hpp"
#include "kel/base/unique_fd.hpp"

namespace kel {

class BufferedWriter {
 public:
  static constexpr std::size_t kDefaultBuffer = 1 << 20;

  explicit BufferedWriter(UniqueFd fd, std::size_t buffer_size = kDefaultBuffer);
  BufferedWriter(BufferedWriter&&) noexcept = default;
  BufferedWriter& operator=(BufferedWriter&&) noexcept = default;

  // Accepts some of the bytes (all of them when they fit the free buffer);
  // returns how many, or the error of a write to the file.
  std::expected<std::size_t, std::error_code> write(std::span<const std::byte> data);
  std::expected<void, std::error_code> write_all(std::span<const std::byte> data);
  // The free part of the buffer (flushed first when full), for a producer
  // that writes into it instead of copying; commit(n) keeps the first n bytes.
  std::expected<std::span<std::byte>, std::error_code> spare();
  void commit(std::size_t n) { used_ += n; }
  std::expected<void, std::error_code> flush();
  // Flushes and then asks the file system to put the data on disk.
  std::expected<void, std::error_code> flush_and_sync();
  // Flushes and starts putting the data on disk without waiting for it; the
  // caller waits once for a whole batch of files (platform::sync_filesystem)
  // before anything relies on them being there after a power loss.
  std::expected<void, std::error_code> flush_and_start_writeback();

  int fd() const { return fd_.get(); }
  UniqueFd release_fd() { return std::move(fd_); }

 private:
  std::expected<void, std::error_code> write_direct(std::span<const std::byte> data);
  UniqueFd fd_;
  // Left uninitialised: a writer is made per object, and zero-filling a
  // buffer of 1 MiB for a file of a few KiB costs more than writing it.
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// Hashes exactly the bytes that its buffered writer accepts. A large output
// is hashed on one more thread and written on another while the caller
// produces the next bytes (a decoder, typically): SHA-256 of one stream cannot
// be split, so hashing beside the decoding is what brings an object's build
// down to the time of its hash. Write errors of those threads are returned by
// a later write or by finish.
class HashingWriter {
 public:
  // Outputs up to this size are hashed and written on the caller's thread.
  static constexpr std::uint64_t kInlineOutput = 4 << 20;
  // Past it, the bytes go to the other threads in chunks of this size, with
  // this many chunks filled, queued or being hashed and written at once.
  static constexpr std::size_t kHandOverChunk = 1 << 20;
  static constexpr std::size_t kChunksInFlight = 4;

  explicit HashingWriter(BufferedWriter inner, std::uint64_t inline_output = kInlineOutput);
  ~HashingWriter();
  HashingWriter(HashingWriter&&) noexcept;
  HashingWriter& operator=(HashingWriter&&) noexcept;

  std::expected<void, std::error_code> write_all(std::span<const std::byte> data);
  std::expected<void, std::error_code> write_all(const void* data, std::size_t size) {
    return write_all({static_cast<const std::byte*>(data), size});
  }
  // Room to produce the next bytes in, so that they need no copy (a
  // decoder's output buffer); commit(n) takes the next n bytes of it, as
  // write_all would. Each spare() and write_all may move the room: a commit
  // of more than the last spare() left is refused with invalid_argument.
  std::expected<std::span<std::byte>, std::error_code> spare();
  std::expected<void, std::error_code> commit(std::size_t n);
  std::uint64_t count() const { return count_; }
  // Refuses, with `exceeded`, any write that would take the count past `max`;
  // none of that write's bytes reach the file.
  void limit_to(std::uint64_t max, std::error_code exceeded) {
    limit_ = max;
    exceeded_ = exceeded;
  }

  struct Finished {
    BufferedWriter inner;  // not flushed: the caller flushes and closes it
    Sha256 sha256;
    std::uint64_t count;
  };
  // The digest of every accepted byte, or the first write error.
  std::expected<Finished, std::error_code> finish() &&;

 private:
  class Pipeline;
  // Starts the other threads once the output passes the inline size.
  void start_pipeline_past(std::uint64_t count);

  BufferedWriter inner_;
  Sha256Hasher hasher_;
  std::unique_ptr<Pipeline> pipeline_;  // set once the output passes inline_output_
  bool pipeline_refused_ = false;       // no memory or thread for it: all stays on this thread
  std::span<std::byte> offered_;        // the room of the last spare()
  std::uint64_t inline_output_;
  std::uint64_t count_ = 0;
  std::uint64_t limit_ = UINT64_MAX;
  std::error_code exceeded_;
};

}  // namespace kel

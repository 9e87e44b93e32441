/*
 * Collects small writes in one buffer and passes them to a file descriptor in larger pieces. Bytes
 * enter by copy through write, or straight into the room that spare returns, and flush sends them
 * on. Held bytes go out before any write that bypasses the buffer, so the file receives everything
 * in call order.
 */
#include "kel/base/file_writer.hpp"

#include <algorithm>
#include <cstring>

#include "kel/base/fd_io.hpp"
#include "kel/base/io_error.hpp"
#include "kel/platform/durable.hpp"

namespace kel {

BufferedWriter::BufferedWriter(UniqueFd fd, std::size_t buffer_size)
    : fd_(std::move(fd)),
      buffer_(std::make_unique_for_overwrite<std::byte[]>(std::max<std::size_t>(buffer_size, 1))),
      capacity_(std::max<std::size_t>(buffer_size, 1)) {}

std::expected<void, std::error_code> BufferedWriter::write_direct(std::span<const std::byte> data) {
  return kel::write_all(fd_.get(), data);
}

std::expected<std::size_t, std::error_code> BufferedWriter::write(std::span<const std::byte> data) {
  // With capacity 8 and 3 bytes held, 5 more fit and stay buffered, while 6 force a flush first.
  // Data as large as the buffer passes this test too unless nothing is held, so the direct write
  // below cannot overtake earlier bytes.
  if (used_ + data.size() > capacity_) {
    if (auto r = flush(); !r) return std::unexpected(r.error());
  }
  if (data.size() >= capacity_) {
    // Larger than the whole buffer: skip the copy.
    if (auto r = write_direct(data); !r) return std::unexpected(r.error());
    return data.size();
  }
  std::memcpy(buffer_.get() + used_, data.data(), data.size());
  used_ += data.size();
  return data.size();
}

std::expected<void, std::error_code> BufferedWriter::write_all(std::span<const std::byte> data) {
  while (!data.empty()) {
    auto n = write(data);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(make_error_code(IoErrc::write_zero));
    data = data.subspan(*n);
  }
  return {};
}

std::expected<std::span<std::byte>, std::error_code> BufferedWriter::spare() {
  if (used_ == capacity_) {
    if (auto r = flush(); !r) return std::unexpected(r.error());
  }
  return std::span<std::byte>(buffer_.get() + used_, capacity_ - used_);
}

std::expected<void, std::error_code> BufferedWriter::flush() {
  if (used_ == 0) return {};
  auto r = write_direct({buffer_.get(), used_});
  // Emptied even when the write failed, since part of these bytes may already be in the file.
  used_ = 0;
  return r;
}

std::expected<void, std::error_code> BufferedWriter::flush_and_sync() {
  if (auto r = flush(); !r) return r;
  return platform::sync_fd(fd_.get());
}

std::expected<void, std::error_code> BufferedWriter::flush_and_start_writeback() {
  if (auto r = flush(); !r) return r;
  platform::start_writeback(fd_.get());
  return {};
}

}  // namespace kel

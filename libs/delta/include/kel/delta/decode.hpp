#pragma once
// Producing an object's bytes: a blob stored plain or zstd-compressed, or a
// patch applied to a base file. Each call wraps the output writer in a
// HashingWriter and, on success, has flushed the output to the file, started
// its write-back to the disk and closed it; the digest and length of exactly
// the bytes written come back. Waiting for the disk is the caller's: one wait
// for many objects costs far less than a flush per object. Output is bounded:
// a write that would take it past `max_output` bytes fails with
// DeltaErrc::output_too_large, so a broken or hostile object cannot fill the disk.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

#include "kel/base/file_writer.hpp"
#include "kel/base/sha256.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/delta/formats.hpp"

namespace kel::delta {

struct Output {
  Sha256 sha256;
  std::uint64_t count = 0;
};

inline constexpr std::size_t kReadBuffer = 8192;
inline constexpr int kBlobWindowLogMax = 31;
inline constexpr std::uint32_t kPrefixWindowLogFloor = 27;
inline constexpr std::uint64_t kNoOutputLimit = UINT64_MAX;

// Reads the input to its end (a plain one through an 8 KiB buffer, a zstd one
// through a buffer of the size zstd asks for, decoded straight into the
// writer's room); closes it.
std::expected<Output, std::error_code> decode_blob(UniqueFd input, Compression enc, BufferedWriter out,
                                                   std::uint64_t max_output);
// The same over an input the caller keeps open, read through `read_buffer` bytes.
std::expected<Output, std::error_code> copy_blob(int input_fd, Compression enc, BufferedWriter out,
                                                 std::uint64_t max_output, std::size_t read_buffer = kReadBuffer);

// Applies a patch to `base`; closes the patch file.
std::expected<Output, std::error_code> apply_patch(std::span<const std::byte> base, UniqueFd patch,
                                                   PatchFormat format, std::uint32_t window_log, BufferedWriter out,
                                                   std::uint64_t max_output);

// The window-log limit of a zstd-prefix patch: the larger of the plan's and 27.
constexpr std::uint32_t prefix_window_limit(std::uint32_t window_log) {
  return window_log > kPrefixWindowLogFloor ? window_log : kPrefixWindowLogFloor;
}

// The strict BSDIFF40 reader over a patch held in memory.
std::expected<void, std::error_code> apply_bsdiff(std::span<const std::byte> base, std::span<const std::byte> patch,
                                                  HashingWriter& out);

}  // namespace kel::delta

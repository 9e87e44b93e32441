#pragma once
// Helpers of the delta tests and the fuzz loop: temporary folders, files,
// the real bsdiff and zstd tools, and a writer of hand-made BSDIFF40 patches.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kel/base/file_writer.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/testing/temp_dir.hpp"
#include "kel/testing/test_data.hpp"

namespace kel::delta::testing {

using Bytes = std::vector<std::byte>;

using test_support::TempDir;

Bytes random_bytes(std::size_t size, std::uint32_t seed);
Bytes to_bytes(std::string_view text);
void write_file(const std::filesystem::path& path, std::span<const std::byte> data);
Bytes read_file(const std::filesystem::path& path);
UniqueFd open_read(const std::filesystem::path& path);
BufferedWriter writer_to(const std::filesystem::path& path);
// An anonymous in-memory file holding `data`, positioned at its start.
UniqueFd memory_file(std::span<const std::byte> data);
// Runs a shell command; its exit status.
int run(const std::string& command);

struct Triple {
  std::int64_t add;
  std::int64_t copy;
  std::int64_t seek;
};
// 64-bit little-endian sign-magnitude, as in BSDIFF40.
void put_offset(std::byte* out, std::int64_t value);
Bytes bzip2(std::span<const std::byte> data);
// A BSDIFF40 patch from its parts; the control block is bzip2 of the triples
// unless `raw_control` is given (then that is compressed instead).
Bytes make_bsdiff(const std::vector<Triple>& triples, std::span<const std::byte> diff, std::span<const std::byte> extra,
                  std::int64_t new_size = 0, const Bytes* raw_control = nullptr);

}  // namespace kel::delta::testing

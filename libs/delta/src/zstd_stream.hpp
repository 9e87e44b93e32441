#pragma once
// The zstd decompression loop shared by zstd blobs and zstd-prefix patches.

#include <zstd.h>

#include <cstddef>
#include <expected>
#include <system_error>

#include "kel/base/file_writer.hpp"

namespace kel::delta {

struct DctxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Decompresses everything `fd` yields into `out`; the context is set up by the caller.
std::expected<void, std::error_code> zstd_decompress_fd(ZSTD_DCtx* dctx, int fd, std::size_t read_buffer,
                                                        HashingWriter& out);

// Reads up to `size` bytes, repeating interrupted reads; 0 at the end.
std::expected<std::size_t, std::error_code> read_some(int fd, std::byte* data, std::size_t size);

}  // namespace kel::delta

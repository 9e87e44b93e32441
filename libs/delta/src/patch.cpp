/*
 * Rebuilds a file from a base and a patch, in one of two formats. apply_patch wraps the output in
 * a hashing writer with a size limit, lets the bsdiff or the zstd path write into it, and passes
 * the writer to finish_output once decoding succeeds. A bsdiff patch is loaded whole before
 * decoding, while a zstd patch is streamed from its descriptor.
 */
#include <sys/stat.h>
#include <zstd.h>

#include <memory>
#include <vector>

#include "finish.hpp"
#include "kel/delta/decode.hpp"
#include "kel/delta/errors.hpp"
#include "zstd_stream.hpp"

namespace kel::delta {

namespace {

std::expected<std::vector<std::byte>, std::error_code> read_whole(int fd) {
  std::vector<std::byte> data;
  struct stat st{};
  // The size is a hint that saves regrowth; the loop reads until 0 bytes come back, whatever fstat
  // said.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::vector<std::byte> buffer(64 * 1024);
  while (true) {
    auto n = read_some(fd, buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return data;
    data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

std::expected<void, std::error_code> apply_zstd_prefix(std::span<const std::byte> base, int fd,
                                                       std::uint32_t window_log, HashingWriter& out) {
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  std::uint32_t limit = prefix_window_limit(window_log);
  ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  // Compared while still unsigned, before the cast to int below, so a huge value cannot turn
  // negative and slip past the bound.
  if (ZSTD_isError(bounds.error) || limit > static_cast<std::uint32_t>(bounds.upperBound)) {
    return std::unexpected(make_error_code(DeltaErrc::zstd_window_refused));
  }
  std::size_t r = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, static_cast<int>(limit));
  if (ZSTD_isError(r)) return std::unexpected(make_error_code(DeltaErrc::zstd_window_refused));
  // Raw content referenced in place, not a trained dictionary.
  r = ZSTD_DCtx_refPrefix(dctx.get(), base.data(), base.size());
  if (ZSTD_isError(r)) return std::unexpected(zstd_error(r));
  // The context holds a pointer to base, not a copy, so base must outlive this call.
  return zstd_decompress_fd(dctx.get(), fd, kReadBuffer, out);
}

}  // namespace

std::expected<Output, std::error_code> apply_patch(std::span<const std::byte> base, UniqueFd patch,
                                                   PatchFormat format, std::uint32_t window_log, BufferedWriter out,
                                                   std::uint64_t max_output) {
  HashingWriter writer(std::move(out));
  // Set before either decoder runs, so the limit covers the first byte too.
  writer.limit_to(max_output, make_error_code(DeltaErrc::output_too_large));
  if (format == PatchFormat::bsdiff) {
    auto bytes = read_whole(patch.get());
    if (!bytes) return std::unexpected(bytes.error());
    if (auto r = apply_bsdiff(base, *bytes, writer); !r) return std::unexpected(r.error());
  } else {
    if (auto r = apply_zstd_prefix(base, patch.get(), window_log, writer); !r) return std::unexpected(r.error());
  }
  patch.reset();
  return finish_output(std::move(writer));
}

}  // namespace kel::delta

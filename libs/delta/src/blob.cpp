/*
 * Turns a stored blob into output bytes. decode_blob passes its descriptor to copy_blob, which
 * sets the output limit, runs the plain or the zstd reader and gives the writer to finish_output.
 * Both readers push their bytes through the same HashingWriter, so limit, digest and count work
 * alike for both encodings.
 */
#include <zstd.h>

#include <memory>

#include "kel/base/read_buffer.hpp"
#include "kel/delta/decode.hpp"
#include "kel/delta/errors.hpp"
#include "finish.hpp"
#include "zstd_stream.hpp"

namespace kel::delta {

namespace {

std::expected<void, std::error_code> copy_plain(int fd, std::size_t read_buffer, HashingWriter& out) {
  // Size 0 selects the default, since a read into an empty buffer could not be told from the end
  // of the input.
  ReadBuffer buffer(read_buffer == 0 ? kReadBuffer : read_buffer);
  while (true) {
    auto n = read_some(fd, buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto w = out.write_all({buffer.data(), *n}); !w) return w;
  }
}

std::expected<void, std::error_code> copy_zstd(int fd, std::size_t read_buffer, HashingWriter& out) {
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  // Without this zstd's streaming decoder refuses windows above 2^27 bytes; 31 admits windows of
  // up to 2 GiB.
  std::size_t r = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kBlobWindowLogMax);
  if (ZSTD_isError(r)) return std::unexpected(zstd_error(r));
  return zstd_decompress_fd(dctx.get(), fd, read_buffer, out);
}

}  // namespace

// Finishes the hash, hands the bytes to the file, starts their write-back and
// closes the output. The caller waits for the disk once for all the objects
// of a stage, before anything relies on them surviving a power loss.
std::expected<Output, std::error_code> finish_output(HashingWriter&& writer) {
  auto done = std::move(writer).finish();
  if (!done) return std::unexpected(done.error());
  if (auto f = done->inner.flush_and_start_writeback(); !f) return std::unexpected(f.error());
  return Output{done->sha256, done->count};
}

std::expected<Output, std::error_code> copy_blob(int input_fd, Compression enc, BufferedWriter out,
                                                 std::uint64_t max_output, std::size_t read_buffer) {
  HashingWriter writer(std::move(out));
  // Set before the first byte is written, so the limit covers the whole output.
  writer.limit_to(max_output, make_error_code(DeltaErrc::output_too_large));
  auto r = enc == Compression::none ? copy_plain(input_fd, read_buffer, writer)
                                    : copy_zstd(input_fd, read_buffer, writer);
  if (!r) return std::unexpected(r.error());
  return finish_output(std::move(writer));
}

std::expected<Output, std::error_code> decode_blob(UniqueFd input, Compression enc, BufferedWriter out,
                                                   std::uint64_t max_output) {
  // input belongs to this call, so the descriptor stays open until copy_blob has returned.
  return copy_blob(input.get(), enc, std::move(out), max_output, kReadBuffer);
}

}  // namespace kel::delta

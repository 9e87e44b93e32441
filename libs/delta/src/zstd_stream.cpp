#include "zstd_stream.hpp"

#include <unistd.h>

#include <algorithm>

#include "kel/delta/decode.hpp"
#include "kel/delta/errors.hpp"
#include "kel/base/fd_io.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/read_buffer.hpp"

namespace kel::delta {

std::expected<std::size_t, std::error_code> read_some(int fd, std::byte* data, std::size_t size) {
  const ssize_t n = retry_on_eintr([&] { return ::read(fd, data, size); });
  if (n < 0) return std::unexpected(errno_code());
  return static_cast<std::size_t>(n);
}

std::expected<void, std::error_code> zstd_decompress_fd(ZSTD_DCtx* dctx, int fd, std::size_t read_buffer,
                                                        HashingWriter& out) {
  // An input buffer of the size zstd asks for (a whole block), so that each
  // call decodes a block without stopping half way: with 8 KiB buffers
  // decoding took nearly twice as long as the zstd tool's. The output goes
  // straight into the writer's room, without a copy of its own.
  ReadBuffer in(std::max(read_buffer, ZSTD_DStreamInSize()));
  std::size_t pending = 0;  // non-zero while a frame is not complete
  while (true) {
    auto n = read_some(fd, in.data(), in.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    ZSTD_inBuffer input{in.data(), *n, 0};
    ZSTD_outBuffer output{};
    do {
      auto room = out.spare();
      if (!room) return std::unexpected(room.error());
      output = {room->data(), room->size(), 0};
      pending = ZSTD_decompressStream(dctx, &output, &input);
      if (ZSTD_isError(pending)) return std::unexpected(zstd_error(pending));
      if (auto w = out.commit(output.pos); !w) return w;
      // A full output buffer may hide more of the frame; a finished frame
      // (pending 0) with all input used has nothing more.
    } while (input.pos < input.size || (output.pos == output.size && pending != 0));
  }
  if (pending != 0) return std::unexpected(make_error_code(DeltaErrc::zstd_truncated));
  return {};
}

}  // namespace kel::delta

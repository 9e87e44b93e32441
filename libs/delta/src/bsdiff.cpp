// A strict reader of BSDIFF40 patches (the format of bsdiff 4): a 32-byte
// header, then three bzip2 streams (control, difference, extra). Every length
// and offset is checked before it is used; nothing is trusted to stay inside
// its buffer.

#include <bzlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kel/delta/decode.hpp"
#include "kel/delta/errors.hpp"

namespace kel::delta {

namespace {

constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kChunk = 64 * 1024;

// 64-bit little-endian sign-magnitude: the top bit is the sign.
std::int64_t read_offset(const std::byte* p) {
  std::uint64_t raw = 0;
  for (int i = 7; i >= 0; --i) raw = (raw << 8) | std::to_integer<std::uint64_t>(p[i]);
  auto magnitude = static_cast<std::int64_t>(raw & 0x7fff'ffff'ffff'ffffULL);
  return (raw >> 63) ? -magnitude : magnitude;
}

// One bzip2 stream over a slice of the patch, read in exact amounts.
class Bz2Stream {
 public:
  explicit Bz2Stream(std::span<const std::byte> input) : input_(input) {
    std::memset(&stream_, 0, sizeof(stream_));
    ok_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(input_.data()));
    stream_.avail_in = static_cast<unsigned>(input_.size());
  }
  ~Bz2Stream() {
    if (ok_) BZ2_bzDecompressEnd(&stream_);
  }
  Bz2Stream(const Bz2Stream&) = delete;
  Bz2Stream& operator=(const Bz2Stream&) = delete;

  bool initialised() const { return ok_; }

  // Fills as much of `out` as the stream holds; fewer bytes only at its end.
  std::expected<std::size_t, std::error_code> read(std::byte* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size && !ended_) {
      std::size_t want = std::min<std::size_t>(size - got, std::numeric_limits<unsigned>::max());
      stream_.next_out = reinterpret_cast<char*>(out + got);
      stream_.avail_out = static_cast<unsigned>(want);
      int rc = BZ2_bzDecompress(&stream_);
      got += want - stream_.avail_out;
      if (rc == BZ_STREAM_END) {
        ended_ = true;
      } else if (rc != BZ_OK) {
        return std::unexpected(make_error_code(DeltaErrc::bsdiff_block_corrupt));
      } else if (stream_.avail_in == 0 && stream_.avail_out != 0) {
        // Input used up before the stream's end marker: a cut block.
        return std::unexpected(make_error_code(DeltaErrc::bsdiff_block_corrupt));
      }
    }
    return got;
  }

  // Exactly `size` bytes, or an error.
  std::expected<void, std::error_code> read_exact(std::byte* out, std::size_t size) {
    auto got = read(out, size);
    if (!got) return std::unexpected(got.error());
    if (*got != size) return std::unexpected(make_error_code(DeltaErrc::bsdiff_block_short));
    return {};
  }

 private:
  std::span<const std::byte> input_;
  bz_stream stream_;
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace

std::expected<void, std::error_code> apply_bsdiff(std::span<const std::byte> base, std::span<const std::byte> patch,
                                                  HashingWriter& out) {
  if (patch.size() < kHeaderSize) return std::unexpected(make_error_code(DeltaErrc::bsdiff_too_short));
  if (std::memcmp(patch.data(), "BSDIFF40", 8) != 0) return std::unexpected(make_error_code(DeltaErrc::bsdiff_bad_magic));
  std::int64_t control_len = read_offset(patch.data() + 8);
  std::int64_t diff_len = read_offset(patch.data() + 16);
  // Bytes 24..31 give the new size; it is neither trusted nor needed.
  std::uint64_t body = patch.size() - kHeaderSize;
  if (control_len < 0 || diff_len < 0 || static_cast<std::uint64_t>(control_len) > body ||
      static_cast<std::uint64_t>(diff_len) > body - static_cast<std::uint64_t>(control_len)) {
    return std::unexpected(make_error_code(DeltaErrc::bsdiff_bad_header));
  }
  auto blocks = patch.subspan(kHeaderSize);
  Bz2Stream control(blocks.subspan(0, static_cast<std::size_t>(control_len)));
  Bz2Stream diff(blocks.subspan(static_cast<std::size_t>(control_len), static_cast<std::size_t>(diff_len)));
  Bz2Stream extra(blocks.subspan(static_cast<std::size_t>(control_len) + static_cast<std::size_t>(diff_len)));
  if (!control.initialised() || !diff.initialised() || !extra.initialised()) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }

  std::vector<std::byte> chunk(kChunk);
  // Both fit in int64: a mapped file is smaller than 2^63 bytes.
  const auto base_size = static_cast<std::int64_t>(base.size());
  std::int64_t base_pos = 0;  // never negative: every seek is checked
  while (true) {
    std::array<std::byte, 24> triple{};
    auto got = control.read(triple.data(), triple.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;  // the control stream ended after a whole triple
    if (*got != triple.size()) return std::unexpected(make_error_code(DeltaErrc::bsdiff_control_short));
    std::int64_t add = read_offset(triple.data());
    std::int64_t copy = read_offset(triple.data() + 8);
    std::int64_t seek = read_offset(triple.data() + 16);
    if (add < 0 || copy < 0) return std::unexpected(make_error_code(DeltaErrc::bsdiff_negative_length));

    // A seek may leave the position past the end; only a read from there fails.
    if (add > 0 && (base_pos > base_size || add > base_size - base_pos)) {
      return std::unexpected(make_error_code(DeltaErrc::bsdiff_add_outside_base));
    }
    for (std::int64_t left = add; left > 0;) {
      auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
      if (auto r = diff.read_exact(chunk.data(), n); !r) return r;
      const std::byte* old = base.data() + base_pos;
      for (std::size_t i = 0; i < n; ++i) {
        chunk[i] = static_cast<std::byte>(std::to_integer<unsigned>(chunk[i]) + std::to_integer<unsigned>(old[i]));
      }
      if (auto w = out.write_all({chunk.data(), n}); !w) return w;
      base_pos += static_cast<std::int64_t>(n);
      left -= static_cast<std::int64_t>(n);
    }

    for (std::int64_t left = copy; left > 0;) {
      auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
      if (auto r = extra.read_exact(chunk.data(), n); !r) return r;
      if (auto w = out.write_all({chunk.data(), n}); !w) return w;
      left -= static_cast<std::int64_t>(n);
    }

    std::int64_t next = 0;
    if (__builtin_add_overflow(base_pos, seek, &next) || next < 0) {
      return std::unexpected(make_error_code(DeltaErrc::bsdiff_seek_outside));
    }
    base_pos = next;
  }
  // Every byte of the other two blocks must have been used, and each must end
  // with its end marker: a cut or padded block is a damaged patch.
  for (Bz2Stream* stream : {&diff, &extra}) {
    std::byte spare{};
    auto left = stream->read(&spare, 1);
    if (!left) return std::unexpected(left.error());
    if (*left != 0) return std::unexpected(make_error_code(DeltaErrc::bsdiff_block_unused));
  }
  return {};
}

}  // namespace kel::delta

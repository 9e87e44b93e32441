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
  bool ended() const { return ended_; }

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

// `count` bits (at most 64) of `bytes` from bit `first`, most significant first.
std::uint64_t bits_at(std::span<const std::byte> bytes, std::size_t first, unsigned count) {
  std::uint64_t value = 0;
  for (std::size_t bit = first; bit < first + count; ++bit) {
    unsigned byte = std::to_integer<unsigned>(bytes[bit / 8]);
    value = (value << 1) | ((byte >> (7 - bit % 8)) & 1u);
  }
  return value;
}

// Whether a bzip2 stream's compressed bytes end with its end-of-stream record:
// the 48-bit marker 0x177245385090 and the 32-bit stream CRC, then zero bits
// up to the next byte. A patch cut short loses it.
bool ends_with_end_marker(std::span<const std::byte> stream) {
  constexpr std::uint64_t kMarker = 0x177245385090;
  constexpr std::size_t kRecordBits = 48 + 32;
  const std::size_t total = stream.size() * 8;
  for (unsigned pad = 0; pad < 8; ++pad) {
    if (total < kRecordBits + pad) break;
    const std::size_t start = total - pad - kRecordBits;
    if (bits_at(stream, total - pad, pad) == 0 && bits_at(stream, start, 48) == kMarker) return true;
  }
  return false;
}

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
  // The patch ends with its control stream; the difference and extra blocks
  // may hold bytes that no triple used. Those are not decompressed, but each
  // block must still end as a bzip2 stream ends, so a patch cut short is
  // refused even where the cut falls in bytes that were never read. (The
  // digest of the output stays the final check.)
  const std::size_t diff_at = static_cast<std::size_t>(control_len);
  const std::size_t extra_at = diff_at + static_cast<std::size_t>(diff_len);
  const std::pair<Bz2Stream*, std::span<const std::byte>> leftovers[] = {
      {&diff, blocks.subspan(diff_at, static_cast<std::size_t>(diff_len))},
      {&extra, blocks.subspan(extra_at)},
  };
  for (const auto& [stream, compressed] : leftovers) {
    if (stream->ended() || compressed.empty()) continue;
    if (!ends_with_end_marker(compressed)) return std::unexpected(make_error_code(DeltaErrc::bsdiff_block_corrupt));
  }
  return {};
}

}  // namespace kel::delta

#pragma once
// Errors of decoding and patching, carried as std::error_code next to the
// errors of the file system so that every failure has one text form.

#include <cstddef>
#include <system_error>

namespace kel::delta {

enum class DeltaErrc {
  bsdiff_too_short = 1,  // fewer than 32 bytes
  bsdiff_bad_magic,
  bsdiff_bad_header,     // negative block length, or blocks longer than the patch
  bsdiff_control_short,  // the control stream ends inside a triple
  bsdiff_negative_length,
  bsdiff_add_outside_base,
  bsdiff_seek_outside,
  bsdiff_block_short,    // the difference or extra stream ran out of bytes
  bsdiff_block_corrupt,  // a bzip2 block does not decompress, or is cut short
  zstd_truncated,        // the input ended inside a frame
  zstd_window_refused,   // the window limit is not one zstd accepts
  output_too_large,      // more output than the object's promised size
};

const std::error_category& delta_category();
inline std::error_code make_error_code(DeltaErrc e) { return {static_cast<int>(e), delta_category()}; }

// The error of a zstd call, with zstd's own text.
const std::error_category& zstd_category();
std::error_code zstd_error(std::size_t zstd_result);

}  // namespace kel::delta

template <>
struct std::is_error_code_enum<kel::delta::DeltaErrc> : std::true_type {};

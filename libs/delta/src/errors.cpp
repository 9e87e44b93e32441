/*
 * Turns two sorts of failure into std::error_code: the decoder's own DeltaErrc values, and the
 * size_t results zstd returns. Each sort has a category object that supplies its text. A code
 * carries a plain int plus a reference to its category, so zstd_error can reduce a zstd result to
 * its number now, and message() looks up the words when someone asks.
 */
#include "kel/delta/errors.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <string>

namespace kel::delta {

namespace {

class DeltaCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kel-delta"; }
  std::string message(int code) const override {
    // There is no default label, so compilers can warn about an enumerator without a text; a
    // number outside the enum falls through to the last return.
    switch (static_cast<DeltaErrc>(code)) {
      case DeltaErrc::bsdiff_too_short: return "bsdiff patch is shorter than its header";
      case DeltaErrc::bsdiff_bad_magic: return "not a BSDIFF40 patch";
      case DeltaErrc::bsdiff_bad_header: return "bsdiff patch header is corrupt";
      case DeltaErrc::bsdiff_control_short: return "bsdiff control block ends inside a triple";
      case DeltaErrc::bsdiff_negative_length: return "bsdiff control block holds a negative length";
      case DeltaErrc::bsdiff_add_outside_base: return "bsdiff patch reads outside the base file";
      case DeltaErrc::bsdiff_seek_outside: return "bsdiff patch seeks outside the base file";
      case DeltaErrc::bsdiff_block_short: return "bsdiff block ends early";
      case DeltaErrc::bsdiff_block_corrupt: return "bsdiff block is not valid bzip2 data";
      case DeltaErrc::zstd_truncated: return "zstd stream ends inside a frame";
      case DeltaErrc::zstd_window_refused: return "zstd window limit refused";
      case DeltaErrc::output_too_large: return "decoded output is larger than the object's size";
    }
    return "unknown delta error";
  }
};

class ZstdCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zstd"; }
  std::string message(int code) const override {
    return ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(code));
  }
};

}  // namespace

const std::error_category& delta_category() {
  // Categories compare by address, so every call must hand out this one object.
  static const DeltaCategory category;
  return category;
}

const std::error_category& zstd_category() {
  static const ZstdCategory category;
  return category;
}

std::error_code zstd_error(std::size_t zstd_result) {
  // A result that is not an error maps to code 0, which tests as "no error"; callers therefore
  // check ZSTD_isError first.
  return {static_cast<int>(ZSTD_getErrorCode(zstd_result)), zstd_category()};
}

}  // namespace kel::delta

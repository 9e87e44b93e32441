#pragma once
// The plan's encodings as the decoder names them.

#include "kel/api/plan_item.hpp"
#include "kel/delta/formats.hpp"

namespace kel::install {

constexpr delta::Compression to_delta(Compression c) {
  return c == Compression::none ? delta::Compression::none : delta::Compression::zstd;
}

constexpr delta::PatchFormat to_delta(PatchFormat f) {
  return f == PatchFormat::bsdiff ? delta::PatchFormat::bsdiff : delta::PatchFormat::zstd_prefix;
}

}  // namespace kel::install

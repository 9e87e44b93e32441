#pragma once
// A SHA-256 digest in JSON: read from a string that parse_sha256 accepts
// ("sha256:" prefix optional, either case of hex digits), written as 64
// lower-case digits.

#include "kel/json/json.hpp"
#include "kel/base/sha256.hpp"

namespace kel {

bool read_sha256(json::Reader& reader, Sha256& out);
json::HeldResult read_held_sha256(const json::Value& v, Sha256& out);

}  // namespace kel

template <>
struct kel::json::Codec<kel::Sha256> {
  static bool read(Reader& r, kel::Sha256& out) { return kel::read_sha256(r, out); }
  static HeldResult read_held(const Value& v, kel::Sha256& out) { return kel::read_held_sha256(v, out); }
  static void write(const kel::Sha256& v, Value& out) { out = v.hex(); }
};

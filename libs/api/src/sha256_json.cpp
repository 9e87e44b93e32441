#include "kel/api/sha256_json.hpp"

namespace kel {

bool read_sha256(json::Reader& reader, Sha256& out) {
  auto c = reader.peek_ws();
  if (!c) return reader.fail_peek("EOF while parsing a value");
  if (*c != '"') return reader.invalid_type("a string");
  std::string text;
  if (!reader.read_string(text)) return false;
  auto digest = parse_sha256(text);
  if (!digest) return reader.fail(fmt_sha256_error(digest.error()));
  out = *digest;
  return true;
}

}  // namespace kel
